/*
 * Lays out the objects of a parsed reply as text and sends it, piece by piece, to the log
 * functions. Both display methods fetch the list through objects_to_display, walk it once to
 * measure widths, walk it again to print, and finish with print_errors. The measuring pass also
 * checks the reply's shape, so the printing pass can use objects and nested lists without testing
 * them again. add_filler_columns rewrites the reply itself and has to run before display_object
 * for its rows to show.
 */
#include "PrintFormatter.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "TAQUtilsBase.h"
#include "VList.h"

namespace {

const size_t PIECE = 4095;
const int MIN_WIDTH = 12;
// Bare text on the output log: no time, severity, identifier, mnemonic,
// event report or added newline; the log frees the message.
const s32 BARE_TEXT = 0x809F;

// One piece of table or list text, written exactly as given (cut at 4095).
void out_write(const char* text)
{
    if (_unified_log_function__ == nullptr)
        return;
    std::string piece(text, std::min(std::strlen(text), PIECE));
    // The text goes in as an argument of "%s" because a percent sign in a reply's value would
    // otherwise be read as a format directive.
    MsgStruct* m = Log::process_args("%s", piece.c_str());
    _unified_log_function__->write_app(SEV_INFO, __func__, __FILE__, __LINE__, BARE_TEXT, 25, 0, m);
}

// Pads on the right with blanks but does not shorten to width: "abc" in width 12 gets nine blanks,
// while a text of 15 characters takes all 15. Only the buffer cuts it, at PIECE.
void out_cell(int width, const std::string& text)
{
    char buf[PIECE + 1];
    std::snprintf(buf, sizeof buf, "%-*s", width, text.c_str());
    out_write(buf);
}

NVList* as_object(VElem* e) { return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr; }

const char* text_of(NVElem* e) { return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr; }

bool is_compound(NVElem* e) { return e->vtype() == VTYPE_VLIST || e->vtype() == VTYPE_NVLIST; }

int max_int(int a, int b) { return a > b ? a : b; }

}  // namespace

PrintFormatter::PrintFormatter(NVList* response, const char* object_list_key_, const char* error_list_key_,
                               const char* name_key_)
    : response_list(response),
      name_key(name_key_),
      object_list_key(object_list_key_),
      error_list_key(error_list_key_),
      name_header(nullptr)
{
}

VList* PrintFormatter::object_list()
{
    NVElem* e = object_list_key != nullptr ? response_list->inquire(object_list_key, false) : nullptr;
    VList* l = e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
    return l != nullptr && l->count() > 0 ? l : nullptr;
}

// Every listing starts alike: nothing without a response, only the errors
// without objects, and the name column headed by its key unless named.
VList* PrintFormatter::objects_to_display()
{
    if (response_list == nullptr)
        return nullptr;
    VList* objects = object_list();
    if (objects == nullptr) {
        print_errors();
        return nullptr;
    }
    // The default heading is stored in the member before the callers measure its length. Once
    // stored it stays, even if set_name_key later changes the key.
    if (name_key != nullptr && name_header == nullptr)
        name_header = name_key;
    return objects;
}

// Value text of a list or object: elements (or "name value") each followed
// by two blanks; other element types give nothing.
std::string PrintFormatter::append_variant(NVElem* value)
{
    // A list of "a" and 5 becomes "a  5  ", and an object with x = "1" and n = 2 becomes "x 1  n 2
    // ". Null strings are skipped like the unsupported types.
    std::string out;
    char num[16];
    if (value->vtype() == VTYPE_VLIST && value->getvlist() != nullptr) {
        for (VElem* e = value->getvlist()->head(); e != nullptr; e = e->next()) {
            if (e->vtype() == VTYPE_STR && e->getstr() != nullptr) {
                out += std::string(e->getstr()) + "  ";
            } else if (e->vtype() == VTYPE_S32) {
                std::snprintf(num, sizeof num, "%d", e->gets32());
                out += std::string(num) + "  ";
            }
        }
    } else if (value->vtype() == VTYPE_NVLIST && value->getnvlist() != nullptr) {
        for (NVElem* e = value->getnvlist()->head(); e != nullptr; e = e->next()) {
            if (e->vtype() == VTYPE_STR && e->getstr() != nullptr) {
                out += std::string(e->name()) + " " + e->getstr() + "  ";
            } else if (e->vtype() == VTYPE_S32) {
                std::snprintf(num, sizeof num, "%d", e->gets32());
                out += std::string(e->name()) + " " + num + "  ";
            }
        }
    }
    return out;
}

// Returns false at the first attribute that has no column, which makes the caller give up the
// whole table. Numbers do not widen a column, since MIN_WIDTH leaves a blank even after the 11
// characters of -2147483648.
bool PrintFormatter::max_column_lengths(NVList* row, std::vector<Column>& cols)
{
    for (NVElem* a = row->head(); a != nullptr; a = a->next()) {
        if (name_key != nullptr && std::strcmp(a->name(), name_key) == 0)
            continue;
        auto col = std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.name == a->name(); });
        if (col == cols.end())
            return false;
        // A string gets one extra place as the gap before the next cell, so 16 characters need
        // width 17. A compound text needs none because its elements already end in two blanks; it
        // is capped at PIECE, the most out_cell can write.
        if (a->vtype() == VTYPE_STR && a->getstr() != nullptr)
            col->width = max_int(col->width, (int)std::strlen(a->getstr()) + 1);
        else if (is_compound(a))
            col->width = max_int(col->width, (int)std::min(append_variant(a).size(), PIECE));
    }
    return true;
}

// Builds the columns and checks the reply's shape in one pass; on false nothing may be printed.
// The first row met fixes the columns: later rows may lack some but may not bring new ones. With a
// name key, column 0 is the name, so the row code skips that attribute.
bool PrintFormatter::extract_columns(VList* objects, const char* nested_key, std::vector<Column>& cols)
{
    if (name_key != nullptr)
        cols.push_back({name_key, max_int(MIN_WIDTH, (int)std::strlen(name_header) + 1)});
    bool have_columns = false;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        NVList* obj = as_object(o);
        if (obj == nullptr)
            return false;
        if (name_key != nullptr) {
            const char* n = text_of(obj->inquire(name_key, false));
            if (n != nullptr)
                cols[0].width = max_int(cols[0].width, (int)std::strlen(n) + 1);
        }
        std::vector<NVList*> rows;
        if (nested_key == nullptr) {
            rows.push_back(obj);
        } else {
            NVElem* nested = obj->inquire(nested_key, false);
            if (nested == nullptr || nested->vtype() != VTYPE_VLIST || nested->getvlist() == nullptr)
                return false;
            for (VElem* r = nested->getvlist()->head(); r != nullptr; r = r->next()) {
                if (as_object(r) == nullptr)
                    return false;
                rows.push_back(as_object(r));
            }
        }
        for (NVList* row : rows) {
            if (!have_columns) {
                for (NVElem* a = row->head(); a != nullptr; a = a->next())
                    if (name_key == nullptr || std::strcmp(a->name(), name_key) != 0)
                        cols.push_back({a->name(), max_int(MIN_WIDTH, (int)std::strlen(a->name()) + 1)});
                have_columns = true;
            }
            if (!max_column_lengths(row, cols))
                return false;
        }
    }
    return true;
}

// Cells come out in the row's own attribute order and cols only supplies the widths, so they stand
// under their headings when rows list their attributes in the order of the first row.
void PrintFormatter::print_object_row(NVList* row, const std::vector<Column>& cols)
{
    char buf[PIECE + 1];
    for (NVElem* a = row->head(); a != nullptr; a = a->next()) {
        if (name_key != nullptr && std::strcmp(a->name(), name_key) == 0)
            continue;
        auto col = std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.name == a->name(); });
        int w = col != cols.end() ? col->width : MIN_WIDTH;
        if (a->vtype() == VTYPE_STR && a->getstr() != nullptr) {
            out_cell(w, a->getstr());
        } else if (a->vtype() == VTYPE_S32) {
            std::snprintf(buf, sizeof buf, "%-*d", w, a->gets32());
            out_write(buf);
        } else if (is_compound(a)) {
            std::string v = append_variant(a);
            if (v.size() > PIECE)
                v.resize(PIECE);
            out_cell(w, v);
        }
    }
}

void PrintFormatter::display_object(const char* nested_key)
{
    VList* objects = objects_to_display();
    if (objects == nullptr)
        return;
    std::vector<Column> cols;
    if (!extract_columns(objects, nested_key, cols))
        return;
    size_t first = 0;
    if (name_key != nullptr) {
        out_cell(cols[0].width, name_header);
        first = 1;
    }
    for (size_t i = first; i < cols.size(); ++i)
        out_cell(cols[i].width, cols[i].name);
    out_write("\n");
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        NVList* obj = as_object(o);
        const char* name = name_key != nullptr ? text_of(obj->inquire(name_key, false)) : nullptr;
        std::vector<NVList*> rows;
        if (nested_key == nullptr) {
            rows.push_back(obj);
        } else {
            // extract_columns has already shown that this lookup yields a list of objects; without
            // that pass the chained calls could meet null.
            for (VElem* r = obj->inquire(nested_key, false)->getvlist()->head(); r != nullptr; r = r->next())
                rows.push_back(as_object(r));
        }
        // The object's name is repeated on each of its nested rows, and an object whose nested
        // list is empty gets no line. A missing name still prints a blank cell, which keeps the
        // other cells in place.
        for (NVList* row : rows) {
            if (name_key != nullptr)
                out_cell(cols[0].width, name != nullptr ? name : "");
            print_object_row(row, cols);
            out_write("\n");
        }
    }
    print_errors();
}

// Attributes in name order without regard to case, of the types a line
// shows; a repeated name keeps its first value.
std::vector<NVElem*> PrintFormatter::sort_attributes_list(NVList* object)
{
    std::vector<NVElem*> out;
    for (NVElem* a = object->head(); a != nullptr; a = a->next()) {
        if (a->vtype() != VTYPE_STR && a->vtype() != VTYPE_S32 && !is_compound(a))
            continue;
        bool seen = std::any_of(out.begin(), out.end(), [&](NVElem* b) { return strcasecmp(b->name(), a->name()) == 0; });
        if (!seen)
            out.push_back(a);
    }
    std::stable_sort(out.begin(), out.end(), [](NVElem* x, NVElem* y) { return strcasecmp(x->name(), y->name()) < 0; });
    return out;
}

// Prints one line per attribute. Widths are plain lengths without the extra place used in the
// table, because the line format puts a blank between its fields. With a name key and both widths
// at 12, the attribute starts in column 14 and the value in column 27.
void PrintFormatter::display_attribute_values(bool sorted, const char* attr_header, const char* value_header)
{
    VList* objects = objects_to_display();
    if (objects == nullptr)
        return;
    attr_header = attr_header != nullptr ? attr_header : "";
    value_header = value_header != nullptr ? value_header : "";
    int a_width = max_int(MIN_WIDTH, (int)std::strlen(attr_header));
    int n_width = name_key != nullptr ? max_int(MIN_WIDTH, (int)std::strlen(name_header)) : 0;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        NVList* obj = as_object(o);
        // This pass writes nothing, so a list element that is not an object ends the call before
        // any output, and the printing loop can use obj unchecked.
        if (obj == nullptr)
            return;
        for (NVElem* a = obj->head(); a != nullptr; a = a->next()) {
            if (name_key != nullptr && std::strcmp(a->name(), name_key) == 0) {
                const char* v = text_of(a);
                n_width = max_int(n_width, v != nullptr ? (int)std::strlen(v) : 0);
            } else {
                a_width = max_int(a_width, (int)std::strlen(a->name()));
            }
        }
    }
    char line[PIECE + 1];
    auto put_line = [&](const char* name, const char* attr, const char* value) {
        if (name_key != nullptr)
            std::snprintf(line, sizeof line, "%-*s %-*s %s\n", n_width, name, a_width, attr, value);
        else
            std::snprintf(line, sizeof line, "%-*s %s\n", a_width, attr, value);
        out_write(line);
    };
    // Without a name key name_header may be null; put_line then leaves its first argument unused.
    put_line(name_header, attr_header, value_header);
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        NVList* obj = as_object(o);
        const char* name = name_key != nullptr ? text_of(obj->inquire(name_key, false)) : nullptr;
        std::vector<NVElem*> attrs;
        // The two paths differ in more than order: sorting drops repeated names and unsupported
        // types, while the plain path keeps every attribute and shows an empty value for a type it
        // cannot format.
        if (sorted) {
            attrs = sort_attributes_list(obj);
        } else {
            for (NVElem* a = obj->head(); a != nullptr; a = a->next())
                attrs.push_back(a);
        }
        for (NVElem* a : attrs) {
            if (name_key != nullptr && std::strcmp(a->name(), name_key) == 0)
                continue;
            std::string value;
            if (a->vtype() == VTYPE_STR && a->getstr() != nullptr) {
                value = a->getstr();
            } else if (a->vtype() == VTYPE_S32) {
                value = std::to_string(a->gets32());
            } else if (is_compound(a)) {
                value = append_variant(a);
            }
            put_line(name != nullptr ? name : "", a->name(), value.c_str());
        }
        if (o->next() != nullptr)
            out_write("#\n");
    }
    print_errors();
}

// Spreads list values inside nested rows over several rows, changing the reply in place. A row
// with VOL = ["A", "B", "C"] and STATE = "on" keeps "A" and "on", and two rows are added, one with
// "B" and one with "C", each with a blank STATE.
void PrintFormatter::add_filler_columns(const char* nested_key)
{
    if (response_list == nullptr || nested_key == nullptr)
        return;
    VList* objects = object_list();
    if (objects == nullptr)
        return;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        NVList* obj = as_object(o);
        NVElem* nested = obj != nullptr ? obj->inquire(nested_key, false) : nullptr;
        if (nested == nullptr || nested->vtype() != VTYPE_VLIST || nested->getvlist() == nullptr)
            continue;
        VList* rows = nested->getvlist();
        for (VElem* r = rows->head(); r != nullptr; r = r->next()) {
            NVList* row = as_object(r);
            if (row == nullptr)
                continue;
            // Holds a copy of the last non-empty list met in the row. That list supplies the added
            // rows, while each non-empty list is cut to its first element.
            VList* expanding = nullptr;
            std::string expanding_name;
            for (NVElem* a = row->head(); a != nullptr; a = a->next()) {
                if (a->vtype() != VTYPE_VLIST || a->getvlist() == nullptr || a->getvlist()->count() == 0)
                    continue;
                delete expanding;
                // The copy has to be taken before set overwrites the attribute, since the
                // remaining elements are needed further down.
                expanding = a->getvlist()->deep_dup();
                expanding_name = a->name();
                a->set(a->getvlist()->head()->value());
            }
            if (expanding != nullptr && expanding->count() > 1) {
                for (VElem* v = expanding->head()->next(); v != nullptr; v = v->next()) {
                    NVList* filler = new NVList(false, false);
                    for (NVElem* a = row->head(); a != nullptr; a = a->next()) {
                        if (expanding_name == a->name())
                            filler->append(a->name(), v->value(), nullptr, false);
                        else
                            filler->append(a->name(), (char*)" ", (s8)1, nullptr, false);
                    }
                    rows->append(filler, (s8)0);
                }
            }
            delete expanding;
        }
    }
}

// Sends each entry of the error list to one of two logs: severity 0 to the output log as a note,
// everything else, a missing or non-numeric severity included, to the error log as a warning. An
// entry that is not an object ends the listing.
void PrintFormatter::print_errors()
{
    if (response_list == nullptr || error_list_key == nullptr)
        return;
    NVElem* list = response_list->inquire(error_list_key, false);
    if (list == nullptr || list->vtype() != VTYPE_VLIST || list->getvlist() == nullptr)
        return;
    for (VElem* e = list->getvlist()->head(); e != nullptr; e = e->next()) {
        NVList* entry = as_object(e);
        if (entry == nullptr)
            return;
        NVElem* sev = entry->inquire("Severity", false);
        const char* text = text_of(entry->inquire("Message", false));
        NVElem* id = entry->inquire("MessageId", false);
        NVElem* cat = entry->inquire("CategoryId", false);
        NVElem* args = entry->inquire("Arguments", false);
        s32 msg_id = id != nullptr && id->vtype() == VTYPE_S32 ? id->gets32() : 0;
        s32 cat_id = 25;
        VList* arg_list = nullptr;
        // The entry's own category is used only together with an argument list: CategoryId 30
        // without Arguments is logged under 25.
        if (args != nullptr && args->vtype() == VTYPE_VLIST) {
            cat_id = cat != nullptr && cat->vtype() == VTYPE_S32 ? cat->gets32() : 25;
            arg_list = args->getvlist();
        }
        MsgStruct* m = TAQUtilsBase::msg_to_msgstruct(text != nullptr ? text : "", cat_id, msg_id, arg_list, nullptr);
        bool success = sev != nullptr && sev->vtype() == VTYPE_S32 && sev->gets32() == 0;
        // The message is released on each path: LOG_FREE_MSG leaves that to the log, and when the
        // log needed is not set it is deleted here.
        if (success && _unified_log_function__ != nullptr)
            _unified_log_function__->write_app(SEV_NOTE, __func__, __FILE__, __LINE__, 0x12 | LOG_FREE_MSG, cat_id,
                                               msg_id, m);
        else if (!success && _unified_logerr_function__ != nullptr)
            _unified_logerr_function__->write_app(SEV_WARN, __func__, __FILE__, __LINE__, LOG_FREE_MSG, cat_id, msg_id,
                                                  m);
        else
            delete m;
    }
}

void PrintFormatter::print_seperator() { out_write((std::string(73, '#') + "\n").c_str()); }

void PrintFormatter::dump_message_str(const char* text)
{
    if (text == nullptr)
        return;
    size_t len = std::strlen(text);
    size_t at = 0;
    // A text of 5000 bytes goes out as pieces of 4095 and 905, because out_write would cut
    // anything longer. The body runs once even for an empty text, which then gives just the final
    // newline.
    do {
        std::string piece(text + at, std::min(PIECE, len - at));
        out_write(piece.c_str());
        at += PIECE;
    } while (at < len);
    out_write("\n");
}
