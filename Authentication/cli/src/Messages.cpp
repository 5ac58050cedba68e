/*
 * Prints the program's texts, taking each one from the message catalogue and falling back to the
 * caller's built-in text when the lookup finds nothing. initI18n settles the catalogue directory
 * and has to run before the library can find the file there; after that the printing functions
 * reach the catalogue through lookupCatalogueText. Error lines share one layout, and the simple
 * and formatted variants differ only in the newline or tab put at the end. All output goes to
 * standard output.
 */
#include "Messages.h"

#include <stdio.h>
#include <stdlib.h>

#include "tuli18n.h"
#include "zelkat_api.h"

const char* g_at_cli_name = "joqat";
std::string PROGRAM_NAME = "joqat";
const std::string PRODUCT_ID = "R-18-";
const char kJoqatCatalogue[] = "atclimsg.txt";

namespace {

const uint32_t kErrorWordId = 0xc00000ad;
const char kRegistryFile[] = "/etc/tul/joq/ZELKat.conf";

// The base directory from the registry file; false after the two lines that
// say which step failed.
bool catalogueDirFromRegistry(std::string& dir)
{
    JOQRegHandle reg = nullptr;
    if (_JOQRegOpen(kRegistryFile, 0, &reg) != 0) {
        printf("Error[R-18-9000]: Error in reading registry, Catalog can not be read.\n");
        printf("CLI will display default messages.1 \n");
        return false;
    }
    JOQRegKey key = nullptr;
    if (_JOQRegOpenKey(reg, reinterpret_cast<JOQRegKey>(-1), "Security\\Authentication", 0, &key) != 0) {
        printf("Error[R-18-9000]: Error in reading registry, Catalog can not be read. \n");
        printf("CLI will display default messages.2 \n");
        _JOQRegClose(reg);
        return false;
    }
    char* value = nullptr;
    // A successful call that leaves value null still counts as a failure, so dir changes only when
    // there is a text to copy.
    bool ok = _JOQRegGetStringValue(reg, key, "InstallDir", &value) == 0 && value;
    if (ok) {
        dir = value;
    } else {
        printf("Error[R-18-9000]: Error in reading registry, Catalog can not be read.\n");
        printf("CLI will display default messages.3\n");
    }
    // dir has its own copy by now. The block is released on the failure path too, in case the call
    // set it before failing.
    if (value) zelkAtFree(value);
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
    return ok;
}

std::wstring errorWord()
{
    std::wstring word;
    if (!lookupCatalogueText(kErrorWordId, word)) word = L"ERROR";
    return word;
}

}  // namespace

// A non-empty YUB_CATALOG_DIR wins and is used as it stands. Next comes YUB_HOME_DIR with
// "/catalog" added, so "/opt/x" gives "/opt/x/catalog". The registry file is read only when
// neither applies, and if that fails the catalogue library is not started.
void initI18n()
{
    std::string dir;
    const char* catalog = getenv("YUB_CATALOG_DIR");
    const char* home = getenv("YUB_HOME_DIR");
    if (catalog && *catalog)
        dir = catalog;
    else if (home)
        dir = std::string(home) + "/catalog";
    else if (!catalogueDirFromRegistry(dir))
        return;
    MsgInitialize(dir.c_str(), nullptr);
}

// text is left unchanged when there is no entry, so a caller can supply its own default
// afterwards.
bool lookupCatalogueText(uint32_t id, std::wstring& text)
{
    wchar_t* w = MsgGetMessage(kJoqatCatalogue, id);
    if (!w) return false;
    text = w;
    free(w);
    return true;
}

void PrintI18NSimpleStringMessage(uint32_t id, const char* text, int newline)
{
    std::wstring w;
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // literally.
    if (lookupCatalogueText(id, w))
        printf("%ls", w.c_str());
    else
        printf("%s", text);
    if (newline) printf("\n");
}

void PrintI18NFormattedStringMessage(uint32_t id, const char* text)
{
    PrintI18NSimpleStringMessage(id, text, 0);
    printf("\t");
}

void PrintUMIString(int umi, const char* function, const char* text, int kind)
{
    if (kind == 1)
        printf("\n%s %s %ls %s%d %s\n", PROGRAM_NAME.c_str(), function, errorWord().c_str(), PRODUCT_ID.c_str(), umi,
               text);
    else
        printf("\n%s %s %s\n", PROGRAM_NAME.c_str(), function, text);
}

// Unlike the narrow form, this one prints the error word and number for every kind and leaves the
// line open, so that the caller can choose how it ends.
void PrintUMIWideString(int umi, const char* function, const wchar_t* text, int kind)
{
    std::wstring word = kind == 1 ? errorWord() : L"ERROR";
    printf("\n%s %s %ls %s%d %ls", PROGRAM_NAME.c_str(), function, word.c_str(), PRODUCT_ID.c_str(), umi, text);
}

namespace {

void printUMIMessage(uint32_t id, int umi, const char* function, const char* text, const char* end)
{
    std::wstring w;
    if (lookupCatalogueText(id, w))
        PrintUMIWideString(umi, function, w.c_str(), 1);
    else
        PrintUMIString(umi, function, text, 1);
    printf("%s", end);
}

}  // namespace

void PrintI18NSimpleStringUMIMessage(uint32_t id, int umi, const char* function, const char* text, int)
{
    printUMIMessage(id, umi, function, text, "\n");
}

void PrintI18NFormattedStringUMIMessage(uint32_t id, int umi, const char* function, const char* text, int)
{
    printUMIMessage(id, umi, function, text, "\t");
}
