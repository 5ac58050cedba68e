// Catalogue texts of the console logs.
#include "Log.h"

#include <cstdlib>

#include "i18n.h"

void Log::_open_catalogue()
{
    const char* root = getenv("ZEB_MESSAGES_DIR");
    if (root == nullptr)
        root = "/opt/ZELK";
    // A null language is tried first, and "en" only after that fails. If both fail, the flag is
    // left as it was.
    if (i18nOpen(&_i18nh, root, "KOVE", nullptr) == 0 || i18nOpen(&_i18nh, root, "KOVE", "en") == 0)
        _i18n_enabled = 1;
}

void Log::catalogue_close()
{
    if (_i18nh != nullptr)
        i18nClose(&_i18nh);
    _i18n_enabled = 0;
}

s32 Log::set_lang(const char* lang)
{
    if (_i18nh == nullptr || i18nChangeLang(&_i18nh, lang) != 0) {
        // A failed change clears the flag just when no handle is left; with a handle still open,
        // the flag keeps its value.
        if (_i18nh == nullptr)
            _i18n_enabled = 0;
        return 7;
    }
    return 0;
}

const char* Log::catalogue_text(s32 cat, s32 id, const char* const args[6])
{
    if (!_i18n_enabled || _i18nh == nullptr)
        return nullptr;
    const char* text = nullptr;
    int size = 0;
    if (i18nGetSafeMsg(_i18nh, cat, id, &text, &size, args[0], args[1], args[2], args[3], args[4], args[5]) != 0)
        return nullptr;
    return text;
}
