// The broker's repositories as a whole: showpdr lists the repository files.
#include <stdio.h>

#include <string>

#include "CommandTable.h"
#include "Handlers.h"
#include "Messages.h"
#include "RepositoryAccess.h"

namespace {

const int kPdrNotAccessible = 24633;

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
    if (type != 0) printf("\n");
    PrintI18NFormattedStringMessage(kEntries[type].id, kEntries[type].label);
    printf("\n%s\n", file ? file : "");
}

}  // namespace

int fnshowpdr(int, char**)
{
    const char* synopsis = "showpdr [-t <root|ab|cluster|local>]";
    CommandStyle style{"showpdr",
                       "showpdr",
                       create_usage_string(synopsis),
                       create_usage_string(std::string(synopsis) + "\nParameters\n-t,--pdrtype PDR Type"),
                       LeftoverEnd::UsageForm,
                       ExceptionEnd::UsageOnly};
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
        if (status != 0 || !attribs) continue;
        int type = attribs->kind;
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
