/*
 * Checks how operation envelopes are built, written as JSON text and read back. Built operations
 * come from create or create_list, are filled through setters and are mostly compared as complete
 * to_JSON text, so member order and line breaks count as part of the format. Received ones go
 * through read(), which parses text into a caller's holder and passes the parsed object to
 * create_from_JSON_data. That step moves known members out of the holder's object, so what stays
 * behind can be checked too. Refusals show up as null pointers or false returns, often followed by
 * a check that the operation still has its earlier content.
 */
#include <string>

#include "ArgValue.h"
#include "BizFixture.h"

using namespace biztest;

namespace {

using ZEBOperationTest = BizTest;

// The exact text a built operation must produce: a line break after each comma and none at the
// end. The major version packs two numbers, 6 * 65536 + 2 = 393218, which the ping test later
// expects back as "6.2".
const char* const kPingText =
    "{\"OperationType\" : \"-ping\",\n"
    "\"ObjectType\" : \"ObjectCache\",\n"
    "\"IsOperationList\" : 0,\n"
    "\"SourceCluster\" : \"east\",\n"
    "\"SourceSystem\" : \"node1\",\n"
    "\"SourceMajorVersion\" : 393218,\n"
    "\"SourceMaintVersion\" : 0}";

// Returns null in two cases, when the text gives no object and when the envelope is refused; a
// caller that must tell them apart checks holder.object() itself. The caller owns the result.
// Tests declare the holder before the operation, so the operation is destroyed first.
ZEBOperation* read(const std::string& text, Parsed& holder)
{
    holder = parse_object(text);
    return holder.object() != nullptr ? ZEBOperation::create_from_JSON_data(holder.object()) : nullptr;
}

}  // namespace

TEST_F(ZEBOperationTest, PingEnvelopeIsWrittenByteForByteAndReadBack)
{
    std::unique_ptr<ZEBOperation> op(ZEBOperation::create("-ping", "ObjectCache"));
    ASSERT_NE(nullptr, op);
    op->set_source_cluster("east");
    op->set_source_system("node1");
    // Takes no argument, so the version numbers come from the code under test; a change of version
    // there means changing kPingText and the expectations below.
    op->set_source_version();
    const std::string text = take_text(op->to_JSON());
    // The std::string operand makes this a comparison of characters, not of pointers.
    EXPECT_EQ(kPingText, text);

    Parsed holder;
    // Feeds the writer's own output to the reader, so both sides must agree on member names and
    // value types.
    std::unique_ptr<ZEBOperation> back(read(text, holder));
    ASSERT_NE(nullptr, back);
    // A received envelope holds "IsOperationList" after the source members.
    EXPECT_EQ("{\"OperationType\" : \"-ping\",\n\"ObjectType\" : \"ObjectCache\",\n\"SourceCluster\" : \"east\",\n"
              "\"SourceSystem\" : \"node1\",\n\"SourceMajorVersion\" : 393218,\n\"SourceMaintVersion\" : 0,\n"
              "\"IsOperationList\" : 0}",
              take_text(back->to_JSON()));
    EXPECT_STREQ("-ping", back->get_operation_type());
    EXPECT_STREQ("ObjectCache", back->get_object_type());
    EXPECT_STREQ("east", back->get_source_cluster());
    EXPECT_STREQ("node1", back->get_source_system());
    EXPECT_EQ(393218, back->get_source_major_min_version());
    EXPECT_EQ(0, back->get_source_maint_ppatch_version());
    EXPECT_FALSE(back->is_operation_list());
    EXPECT_FALSE(back->is_cli_operation());
    char version[32] = "untouched";
    back->get_source_version_str(version, sizeof version);
    EXPECT_STREQ("6.2.0.0", version);
}

// No source setter is called here, so no source members are written; only the two types and the
// list flag, which creation itself supplies, remain.
TEST_F(ZEBOperationTest, AcknowledgementHasThreeMembers)
{
    std::unique_ptr<ZEBOperation> ack(ZEBOperation::create(argname(ARG_ACK), "ServiceGroup"));
    EXPECT_EQ("{\"OperationType\" : \"-ack\",\n\"ObjectType\" : \"ServiceGroup\",\n\"IsOperationList\" : 0}",
              take_text(ack->to_JSON()));
}

// An empty string counts as missing just as null does, and create_list applies the same rule to a
// null operation type.
TEST_F(ZEBOperationTest, CreationNeedsBothTypes)
{
    EXPECT_EQ(nullptr, ZEBOperation::create("", "ServiceGroup"));
    EXPECT_EQ(nullptr, ZEBOperation::create("-online", nullptr));
    EXPECT_EQ(nullptr, ZEBOperation::create_list(nullptr, "Task"));
    std::unique_ptr<ZEBOperation> list(ZEBOperation::create_list("-update", "ServiceGroup"));
    ASSERT_NE(nullptr, list);
    EXPECT_TRUE(list->is_operation_list());
}

// Every text here is well-formed JSON holding an object, so a null operation can only come from
// the envelope checks. The first two cases leave out a required type; each of the others gives one
// member a value of the wrong kind.
TEST_F(ZEBOperationTest, WrongTypedMembersRejectTheEnvelope)
{
    // Flags have to be numbers: true is refused for "IsOperationList" and "1" for "CLIOperation",
    // while the plain numbers 0 and 1 are accepted in other tests.
    const char* const cases[] = {
        "{\"ObjectType\" : \"Task\"}",
        "{\"OperationType\" : \"-x\"}",
        "{\"OperationType\" : 3, \"ObjectType\" : \"Task\"}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : [\"Task\"]}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"IsOperationList\" : true}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"ObjectNames\" : \"g1\"}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"SourceCluster\" : 7}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"SourceSystem\" : {}}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"ObjectContext\" : []}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"SourceMajorVersion\" : \"6\"}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"SourceMaintVersion\" : false}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"CLIOperation\" : \"1\"}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"TaskContext\" : [\"t\"]}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"Snapshot\" : \"s\"}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"OperationOptionsMap\" : 1}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"Objects\" : {}}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"OperationList\" : {}}",
        "{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"OperationOptions\" : \"-force\"}",
    };
    for (const char* text : cases) {
        // A fresh holder for each pass keeps one case's parsed object from reaching the next.
        Parsed holder;
        std::unique_ptr<ZEBOperation> op(read(text, holder));
        // Guards against a typing error in the table: text that fails to parse would also give a
        // null operation and let the case pass for the wrong reason.
        ASSERT_NE(nullptr, holder.object()) << text;
        EXPECT_EQ(nullptr, op) << text;
    }
    EXPECT_EQ(nullptr, ZEBOperation::create_from_JSON_data(nullptr));
}

// The input order is deliberately shuffled. The output follows the reader's fixed order instead,
// so "-offline" comes first although it was sent near the end.
TEST_F(ZEBOperationTest, ReaderOrdersMembersAndLeavesUnknownOnes)
{
    Parsed holder;
    std::unique_ptr<ZEBOperation> op(read(
        "{\"Extra\" : 1, \"OperationOptions\" : [\"-force\"], \"TaskContext\" : {\"TaskId\" : \"t1\", "
        "\"SubtaskId\" : 3}, \"CLIOperation\" : 1, \"ObjectType\" : \"ServiceGroup\", \"OperationType\" : "
        "\"-offline\", \"SourceCluster\" : \"west\"}",
        holder));
    ASSERT_NE(nullptr, op);
    // No "IsOperationList" appears, because the reader does not add a flag that was not received,
    // unlike create. "Extra" is absent too, since it was never taken over.
    EXPECT_EQ("{\"OperationType\" : \"-offline\",\n\"ObjectType\" : \"ServiceGroup\",\n\"SourceCluster\" : "
              "\"west\",\n\"CLIOperation\" : 1,\n\"TaskContext\" : {\"TaskId\" : \"t1\",\n\"SubtaskId\" : "
              "3},\n\"OperationOptions\" : [\"-force\"]}",
              take_text(op->to_JSON()));
    EXPECT_TRUE(op->is_cli_operation());
    EXPECT_STREQ("t1", op->get_task_id());
    EXPECT_EQ(3, op->get_subtask_id());
    // A missing version reads as -1, which keeps it distinct from a real 0.
    EXPECT_EQ(-1, op->get_source_major_min_version());
    char version[16] = "keep";
    op->get_source_version_str(version, sizeof version);
    EXPECT_STREQ("keep", version) << "no version members, no text";
    // Looks at the parsed object after the read: the unknown member is still there, while the
    // known one has gone to the operation.
    EXPECT_NE(nullptr, holder.object()->inquire("Extra", false));
    EXPECT_EQ(nullptr, holder.object()->inquire("OperationType", false)) << "known members are moved";
}

// When both members arrive, "ObjectNames" is used and "Objects" is ignored. The number 5 among the
// names is skipped without rejecting the envelope, so three elements give a count of 2.
TEST_F(ZEBOperationTest, ObjectNamesBecomeKeysAndWinOverObjects)
{
    Parsed holder;
    std::unique_ptr<ZEBOperation> op(read("{\"OperationType\" : \"-state\", \"ObjectType\" : \"ServiceGroup\", "
                                          "\"ObjectNames\" : [\"c:g1\", 5, \"c:g2\"], \"Objects\" : [{\"ObjectName\" "
                                          ": \"x\"}]}",
                                          holder));
    ASSERT_NE(nullptr, op);
    NVList* names = op->get_object_names();
    ASSERT_NE(nullptr, names);
    EXPECT_TRUE(names->is_key_list());
    EXPECT_EQ(2, names->count());
    EXPECT_STREQ("c:g1", op->get_first_object_name());
    EXPECT_EQ(nullptr, op->get_objects());

    // Without "ObjectNames" the records are kept and can be looked up. A snapshot sent beside them
    // is well typed, so the envelope is accepted, but it is not available afterwards.
    Parsed holder2;
    std::unique_ptr<ZEBOperation> op2(read("{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"Snapshot\" : "
                                           "{\"a\" : 1}, \"Objects\" : [{\"ObjectName\" : \"T1\"}]}",
                                           holder2));
    ASSERT_NE(nullptr, op2);
    EXPECT_NE(nullptr, op2->get_object("t1")) << "object names compare without case";
    EXPECT_EQ(nullptr, op2->get_snapshot_data());
}

// Whichever kind is added first decides the form of the operation, and the other kind is refused
// from then on. An empty name is refused even where names are allowed.
TEST_F(ZEBOperationTest, NamesAndObjectsExcludeEachOther)
{
    std::unique_ptr<ZEBOperation> a(ZEBOperation::create("-x", "Task"));
    EXPECT_TRUE(a->add_object_name("n"));
    EXPECT_FALSE(a->add_object("o"));
    EXPECT_FALSE(a->add_object_name(""));
    std::unique_ptr<ZEBOperation> b(ZEBOperation::create("-x", "Task"));
    EXPECT_TRUE(b->add_object("o"));
    EXPECT_FALSE(b->add_object_name("n"));
}

TEST_F(ZEBOperationTest, ObjectRecordsHoldAttributesOrAttributeNames)
{
    std::unique_ptr<ZEBOperation> op(ZEBOperation::create("-reject-subtasks", "Task"));
    ASSERT_TRUE(op->add_object("T1"));
    EXPECT_TRUE(op->add_object_attribute("T1", "SubtaskId", 4));
    // Finds the record added as "T1", so the attribute joins it and no second record is made.
    EXPECT_TRUE(op->add_object_attribute("t1", "MsgStr", "why"));
    // One named element and one bare number: only "a" reaches the written "Names" value, the
    // number being left out.
    VList values;
    values.append("a", (s8)1);
    values.append((s32)1);
    EXPECT_TRUE(op->add_object_attribute("T1", "Names", &values));
    EXPECT_FALSE(op->add_object_attribute("T2", "X", 1)) << "no such record";
    EXPECT_FALSE(op->add_object_attribute("T1", "", 1));
    EXPECT_FALSE(op->add_object_attribute_name("T1", "State")) << "the record has Attributes";
    EXPECT_EQ("{\"OperationType\" : \"-reject-subtasks\",\n\"ObjectType\" : \"Task\",\n\"IsOperationList\" : "
              "0,\n\"Objects\" : [{\"ObjectName\" : \"T1\",\n\"Attributes\" : [{\"AttributeName\" : "
              "\"SubtaskId\",\n\"Value\" : 4}, {\"AttributeName\" : \"MsgStr\",\n\"Value\" : \"why\"}, "
              "{\"AttributeName\" : \"Names\",\n\"Value\" : [\"a\"]}]}]}",
              take_text(op->to_JSON()));
    // Attribute names also compare without case. What comes back is the whole attribute entry, so
    // its content has to be fetched through "Value".
    NVList* attr = op->get_object_attribute("T1", "msgstr");
    ASSERT_NE(nullptr, attr);
    EXPECT_STREQ("why", attr->inquire("Value", false)->getstr());

    ASSERT_TRUE(op->add_object("G"));
    EXPECT_TRUE(op->add_object_attribute_name("G", "State"));
    // Repeating a name succeeds but adds nothing, hence the count of 1 below.
    EXPECT_TRUE(op->add_object_attribute_name("G", "State"));
    ASSERT_NE(nullptr, op->get_object_attribute_names("G"));
    EXPECT_EQ(1, op->get_object_attribute_names("G")->count());
    // Taken before the refused call, so that a half-made change, such as an empty "Attributes"
    // member, would show up as a difference.
    const std::string before = take_text(op->to_JSON());
    EXPECT_FALSE(op->add_object_attribute("G", "X", 1));
    EXPECT_EQ(before, take_text(op->to_JSON())) << "a refused attribute leaves the record unchanged";
}

// Options arrive as a plain list and are turned into a key list. The same pointer on the second
// call shows that the conversion is not repeated, so a pointer obtained earlier still matches.
TEST_F(ZEBOperationTest, ReceivedOptionsBecomeAKeyListOnce)
{
    Parsed holder;
    std::unique_ptr<ZEBOperation> op(read("{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", "
                                          "\"OperationOptions\" : [\"-force\", \"-ignore\"], \"CLIOperation\" : 0}",
                                          holder));
    ASSERT_NE(nullptr, op);
    NVList* first = op->get_operation_option();
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->is_key_list());
    EXPECT_EQ(2, first->count());
    EXPECT_EQ(first, op->get_operation_option());
    // Adding an option that is already present reports success and leaves the count at 2.
    EXPECT_TRUE(op->add_oper_option("-force"));
    EXPECT_EQ(2, op->get_operation_option()->count());

    // An empty option list is accepted by the reader but reads as no options at all, so callers
    // have to expect null.
    Parsed holder2;
    std::unique_ptr<ZEBOperation> empty(
        read("{\"OperationType\" : \"-x\", \"ObjectType\" : \"Task\", \"OperationOptions\" : []}", holder2));
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty->get_operation_option());
}

TEST_F(ZEBOperationTest, TaskContextForms)
{
    std::unique_ptr<ZEBOperation> op(ZEBOperation::create("-x", "Task"));
    // Subtask id 0 does not make a context, even with a valid task id.
    op->set_task_context("t1", 0);
    EXPECT_EQ(nullptr, op->get_task_context());
    op->set_task_context("t1", 2);
    op->set_source_cluster("east");
    // The tag replaces the task and subtask ids rather than joining them: the written context
    // holds "Tag" alone, and the id getters fall back to null and 0. The context keeps its place
    // before "SourceCluster", which was set later.
    op->set_task_tag("mine");
    EXPECT_EQ("{\"OperationType\" : \"-x\",\n\"ObjectType\" : \"Task\",\n\"IsOperationList\" : 0,\n\"TaskContext\" : "
              "{\"Tag\" : \"mine\"},\n\"SourceCluster\" : \"east\"}",
              take_text(op->to_JSON()));
    EXPECT_STREQ("mine", op->get_task_tag());
    EXPECT_EQ(nullptr, op->get_task_id());
    EXPECT_EQ(0, op->get_subtask_id());
}

// The inner operation stays owned by its own pointer here, so the outer one must not free it.
TEST_F(ZEBOperationTest, CarriedOperationsAreWrittenInsideTheList)
{
    std::unique_ptr<ZEBOperation> inner(ZEBOperation::create("-update", "ServiceGroup"));
    inner->add_object_name("c:g");
    std::unique_ptr<ZEBOperation> outer(ZEBOperation::create_list("-update", "ServiceGroup"));
    EXPECT_TRUE(outer->add_operation_to_list(inner.get(), true));
    const std::string text = take_text(outer->to_JSON());
    Parsed holder;
    std::unique_ptr<ZEBOperation> back(read(text, holder));
    ASSERT_NE(nullptr, back);
    ASSERT_NE(nullptr, back->get_operation_list());
    ASSERT_EQ(1, back->get_operation_list()->count());
    // A carried element is a complete envelope and goes through the same reader. As that moves
    // members out, the element in the list should not be read again afterwards.
    std::unique_ptr<ZEBOperation> carried(
        ZEBOperation::create_from_JSON_data(back->get_operation_list()->head()->getnvlist()));
    ASSERT_NE(nullptr, carried);
    EXPECT_STREQ("c:g", carried->get_first_object_name());
}

TEST_F(ZEBOperationTest, OptionListsMapsAndObjectLists)
{
    std::unique_ptr<ZEBOperation> op(ZEBOperation::create("-online", "QuillonService"));
    // The bare number 5 is skipped and the call still succeeds, so three elements become two
    // options in their original order.
    VList opts;
    opts.append("-ignore", (s8)1);
    opts.append((s32)5);
    opts.append("-force", (s8)1);
    EXPECT_TRUE(op->add_oper_options(&opts));
    EXPECT_FALSE(op->add_oper_options(nullptr));
    EXPECT_FALSE(op->add_oper_option(""));
    // Only the string and the s32 value are carried over. The s8 entry "-flag" is dropped without
    // an error, which is why the map counts 2.
    NVList map(false, false);
    map.append("-tag", bo_strdup("nightly"), (s8)0, nullptr, false);
    map.append("-wait", (s32)30, nullptr, false);
    map.append("-flag", (s8)1, nullptr, false);
    EXPECT_TRUE(op->add_oper_options_map(&map));
    EXPECT_FALSE(op->add_oper_options_map(nullptr));
    VList names;
    names.append("S1", (s8)1);
    names.append("S2", (s8)1);
    EXPECT_TRUE(op->add_object_names(&names));
    EXPECT_FALSE(op->add_object_names(nullptr));
    EXPECT_EQ("{\"OperationType\" : \"-online\",\n\"ObjectType\" : \"QuillonService\",\n\"IsOperationList\" : "
              "0,\n\"OperationOptions\" : [\"-ignore\",\n\"-force\"],\n\"OperationOptionsMap\" : {\"-tag\" : "
              "\"nightly\",\n\"-wait\" : 30},\n\"ObjectNames\" : [\"S1\",\n\"S2\"]}",
              take_text(op->to_JSON()));
    ASSERT_NE(nullptr, op->get_operation_option_map());
    EXPECT_EQ(2, op->get_operation_option_map()->count());

    std::unique_ptr<ZEBOperation> snap(ZEBOperation::create("-snapshot", "ObjectCache"));
    EXPECT_FALSE(snap->set_snapshot(nullptr));
    // The getter returns this very pointer, so the snapshot is taken over and not copied; the test
    // must not delete it after the successful call.
    NVList* s = new NVList(false, false);
    s->append("Clusters", new VList(), (s8)0, nullptr, false);
    EXPECT_TRUE(snap->set_snapshot(s));
    EXPECT_EQ(s, snap->get_snapshot_data());
    // A local object, which the operation cannot own. Adding it twice gives two entries in one
    // "Records" list, as the second call extends the list made by the first.
    NVList rec(false, false);
    rec.append("x", (s32)1, nullptr, false);
    EXPECT_FALSE(snap->add_attribute_obj_list("Records", nullptr, true));
    EXPECT_TRUE(snap->add_attribute_obj_list("Records", &rec, true));
    EXPECT_TRUE(snap->add_attribute_obj_list("Records", &rec, true));
    VList* refused = new VList();
    EXPECT_FALSE(snap->set_list_attribute("", refused, false));
    delete refused;  // a refused list stays the caller's
    EXPECT_EQ("{\"OperationType\" : \"-snapshot\",\n\"ObjectType\" : \"ObjectCache\",\n\"IsOperationList\" : "
              "0,\n\"Snapshot\" : {\"Clusters\" : []},\n\"Records\" : [{\"x\" : 1}, {\"x\" : 1}]}",
              take_text(snap->to_JSON()));
}
