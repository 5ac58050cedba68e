// A parsed daemon reply as an operator reads it: a column table of objects,
// attribute lines per object, and the reply's messages. Table and list text
// goes to the output log, failure messages to the error log. Borrows
// everything it points to.
#pragma once

#include <string>
#include <vector>

class NVList;
class NVElem;
class VList;

class PrintFormatter {
public:
    PrintFormatter(NVList* response, const char* object_list_key, const char* error_list_key, const char* name_key);

    void set_response_list(NVList* l) { response_list = l; }
    void set_name_key(const char* k) { name_key = k; }
    void set_object_list_key(const char* k) { object_list_key = k; }
    void set_error_list_key(const char* k)
    {
        if (k != nullptr)
            error_list_key = k;
    }
    void set_name_column_header(const char* h) { name_header = h; }

    void display_object(const char* nested_key);
    void display_attribute_values(bool sorted, const char* attr_header, const char* value_header);
    void add_filler_columns(const char* nested_key);
    void print_errors();

    static void print_seperator();
    static void dump_message_str(const char* text);

private:
    struct Column {
        std::string name;
        int width;
    };

    VList* object_list();
    VList* objects_to_display();
    bool extract_columns(VList* objects, const char* nested_key, std::vector<Column>& cols);
    bool max_column_lengths(NVList* row, std::vector<Column>& cols);
    void print_object_row(NVList* row, const std::vector<Column>& cols);
    static std::string append_variant(NVElem* value);
    static std::vector<NVElem*> sort_attributes_list(NVList* object);

    NVList* response_list;
    const char* name_key;
    const char* object_list_key;
    const char* error_list_key;
    const char* name_header;
};
