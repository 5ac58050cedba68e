// The message catalogue library of joqat: texts by identifier from
// "<base>/<locale>/<catalogue>", converted to the locale's wide characters.
// A plain C interface with a version of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t tuli18n_uchar;

// Called around every lookup and formatting call when both are set.
typedef struct _tuli18n_lock_callbacks {
    void (*acquire)(void);
    void (*release)(void);
} tuli18n_lock_callbacks_t;

int MsgInitialize(const char* base_dir, const tuli18n_lock_callbacks_t* callbacks);
void MsgUninitialize(void);
void GetTuli18nLibVersion(int* major, int* minor, int* build, int* patch);

// A new wide text (release with free) or NULL.
wchar_t* MsgGetMessage(const char* catalogue, uint32_t identifier);
// "%<digits>" takes the next wide-text argument, "%%" is one "%"; a new
// wide text (release with free) or NULL.
wchar_t* MsgFormatMessage(const wchar_t* format, ...);

int PlatformInitialize(void);
void PlatformUninitialize(void);

// With a NULL buffer: the number of UTF-16 units needed; 0 on failure.
int tuli18nutf8utf16(tuli18n_uchar* buffer, int size, const char* utf8, int length);
// With a NULL buffer: the number of wide characters needed.
int tuli18nutf16wcs(const tuli18n_uchar* text, wchar_t* buffer, int size);

#ifdef __cplusplus
}

// The same formatting over a bounded argument list (arguments past the end
// count as NULL); the variadic form cannot know its count.
wchar_t* MsgFormatMessageArgs(const wchar_t* format, const wchar_t* const* args, size_t count);

// The catalogue reader on a text: the text of the first line whose key is
// the identifier; false when none. Exposed for the fuzz target and tests.
#include <string>
bool tuli18nFindInText(const std::string& content, uint32_t identifier, std::string& text);
// Drops the cached catalogue files (tests that change the files).
void tuli18nForgetCatalogues();
#endif
