// The broker's repositories as a whole: setpdr names the file of one
// repository type, showpdr lists the repository files.
#include <stdio.h>
#include <string.h>

#include <string>

#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"
#include "RepositoryAccess.h"

namespace {

// Both handlers build a CommandStyle and let repositoryFrame deal with help, options and leftover
// words; a result of -1 from it means go on, and anything else is the handler's own result.
// Setting a file goes through the attributes of the "tul" plug-in, which are fetched, changed in
// one field and written back. Listing reads the shared pdr_handle array, filled before the loop
// and released after it. The repository type number, 0 to 3, ties both together, since it indexes
// the label table and the plug-in's file fields.
const int kPdrNotAccessible = 24633;

// The id and label go to the message printer together, while the word is what showpdr compares
// with the text of -t.
struct Entry {
    uint32_t id;
    const char* label;
    const char* word;
};

// Indexed by repository type.
const Entry kEntries[4] = {
    {0xc000004d, "Root Broker Repository:", "root"},
    {0xc000004e, "Authentication Broker Repository:", "ab"},
    {0xc0000088, "Cluster Repository:", "cluster"},
    {0xc0000125, "Local Repository:", "local"},
};

void showEntry(int type, const char* file)
{
    // The separator depends on the type, not on the position in the list: type 2 shown alone still
    // starts with a blank line, type 0 does not.
    if (type != 0) printf("\n");
    PrintI18NFormattedStringMessage(kEntries[type].id, kEntries[type].label);
    printf("\n%s\n", file ? file : "");
}

// The installed plug-in of that name and its attributes; 0, or the error's
// number after its line. The infos array belongs to the caller.
int findPluginByName(const char* name, zelkat_plugininfo_t*** infos, int& count, zelkat_plugininfo_t*& info,
                     zelkat_plugin_attribs_t*& attribs)
{
    const char* function = "getPluginHandle";
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xC00000CD, 7140, function, "Only administrators could run this command", 1);
        printf("\n");
        return 7140;
    }
    if (zelkAtGetPluginInfos(at_handle, infos, &count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xC0000026, 7084, function, "Error Getting All Installed Plugins.", 1);
        return 7084;
    }
    // Each record belongs to this loop until a name matches; then it passes to the caller unfreed,
    // with info pointing into the infos array.
    for (int i = 0; i < count; ++i) {
        zelkat_plugin_attribs_t* a = nullptr;
        if (zelkAtGetPluginAttribs((*infos)[i], &a) != 0 || !a) {
            // A failed call may still have left a record, so it is freed before leaving.
            if (a) zelkAtFree(a);
            PrintI18NSimpleStringUMIMessage(0xC0000027, 7085, function, "Failed To Get Plugin Attributes.", 1);
            return 7085;
        }
        if (a->plugin_name && strcmp(a->plugin_name, name) == 0) {
            info = (*infos)[i];
            attribs = a;
            return 0;
        }
        zelkAtFree(a);
    }
    return 7085;
}

void releaseInfos(zelkat_plugininfo_t**& infos, int count)
{
    // The array is taken by reference and set to null, so a second call does nothing.
    if (infos && count > 0) zelkAtFreePluginInfos(&infos, count);
    infos = nullptr;
}

}  // namespace

int fnsetpdr(int, char**)
{
    const char* synopsis = "setpdr -t <root|ab|cluster|local> -f <fqfn of pdr file>";
    CommandStyle style{"setpdr",
                       "setpdr",
                       create_usage_string(synopsis),
                       create_usage_string(std::string(synopsis) +
                                           "\nParameters\n-t,--pdrtype PDR Type\n-f,--pdrfile PDR File Name\n"),
                       LeftoverEnd::UsageAs7053,
                       ExceptionEnd::UsageAs7053};
    std::string word, file;
    int rc = repositoryFrame(style, [&] {
        takeRequiredPair("--pdrtype", "-t", word);
        takeRequiredPair("--pdrfile", "-f", file);
    });
    if (rc >= 0) return rc;
    // The word is resolved before the plug-in is looked up, so a bad type ends here with nothing
    // changed.
    int type = assignAndValidateType(word);
    if (type < 0) return 7048;
    zelkat_plugininfo_t** infos = nullptr;
    int count = 0;
    zelkat_plugininfo_t* info = nullptr;
    zelkat_plugin_attribs_t* attribs = nullptr;
    if (findPluginByName("tul", &infos, count, info, attribs) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000087, 7054, "setpdr", "Failed to Get Plugin Attributes", 1);
        releaseInfos(infos, count);
        return 7054;
    }
    AtAllocPtr<zelkat_plugin_attribs_t> guard(attribs);
    // The order must match the numbers from assignAndValidateType: cluster gives 2, so slots[2]
    // sets cluster_source and leaves the other three as fetched.
    char** slots[4] = {&attribs->rb_auth_source, &attribs->ab_auth_source, &attribs->cluster_source,
                       &attribs->local_source};
    *slots[type] = &file[0];
    int status = zelkAtSetPluginAttribs(info, attribs);
    *slots[type] = nullptr;  // the text is ours, not the record's
    // Only now can the array go, because info, used by the call above, is one of its elements.
    releaseInfos(infos, count);
    if (status != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000020, 7053, "setpdr", "Error setting PDR attributes.", 1);
        return 7053;
    }
    printHeader("setpdr");
    PrintI18NSimpleStringMessage(0xc0000021, "PDR Location Changed.", 1);
    printFooter();
    return 0;
}

int fnshowpdr(int, char**)
{
    const char* synopsis = "showpdr [-t <root|ab|cluster|local>]";
    CommandStyle style{"showpdr",
                       "showpdr",
                       create_usage_string(synopsis),
                       create_usage_string(std::string(synopsis) + "\nParameters\n-t,--pdrtype PDR Type"),
                       LeftoverEnd::UsageForm,
                       ExceptionEnd::UsageOnly};
    // This default is no repository type; it skips the type check below and matches every entry in
    // the loop.
    std::string word = "all";
    int rc = repositoryFrame(
        style, [&] { takeOptionalPair("-t", "--pdrtype", word); },
        [&] { return word != "all" && assignAndValidateType(word) < 0 ? 7048 : -1; });
    if (rc >= 0) return rc;
    if (initAtPDRHandle() < 0) return 7047;

    printHeader("showpdr");
    int status = 0;
    for (int i = 0; i < pdr_count; ++i) {
        zelkat_pd_attribs_t* attribs = nullptr;
        status = zelkAtGetPDAttribs(pdr_handle[i], &attribs);
        // A repository without readable attributes is passed over so that the rest are still
        // listed.
        if (status != 0 || !attribs) continue;
        int type = attribs->kind;
        // The range test comes first because type indexes kEntries, which has four elements.
        if (type >= 0 && type <= 3 && (word == "all" || word == kEntries[type].word))
            showEntry(type, attribs->store ? attribs->store->file : nullptr);
        zelkAtFree(attribs);
    }
    if (status == kPdrNotAccessible) {
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, "showpdr", "PDR File is Not Accessible", 1);
        return 7051;
    }
    printFooter();
    releaseRepositoryState();
    return 0;
}
