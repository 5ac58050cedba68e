// The program frame of joqat: program name, the ignored "-j", library start,
// help, option parsing, the handler and the exit value.
#pragma once

#include "zelkat_api.h"

extern zelkat_handle_t at_handle;

int initAtHandle();
int isBrokerInstalled();
// Drops every "-j" with the word after it (when that is no option); returns
// the new count and ends the vector with NULL.
int removeIgnoredOption(int argc, char** argv);
// The exit value of one run (the process status is this modulo 256).
int joqatMain(int argc, char** argv);
