// Prompts on the controlling terminal ("/dev/tty"); prompts go to stderr.
#pragma once

#include <termios.h>

#include "TAQPlatformTypes.h"

// Reads one line with echo on; 0, or the error number.
s32 TAQGetUserInput(const char* prompt, char* errstr, u32 errsize, const char* defaultstr, char* out,
                    s32 outsize);
// Reads one line with echo off; a malloc'ed text (release with free) or null.
char* newgetpass(const char* prompt, char* errstr, u32 errsize, s32* err);
s32 TAQGetPass(const char* prompt, char* password, u32 size, char* errstr, u32 errsize, s32* err);

// Terminal attribute steps of the prompts: 0 on success, 1 on failure.
s32 save_settings(s32 fd, struct termios* saved);
s32 modify_settings(s32 fd, const struct termios* saved, bool echo);
s32 restore_settings(s32 fd, const struct termios* saved);
