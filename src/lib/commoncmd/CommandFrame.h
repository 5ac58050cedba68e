// The frame shared by the command programs that talk to the local daemon:
// the scan of the command line against the option-name table, usage texts
// and refusals (zebsvc, zebgrp, zebtask), and one request with its reply
// (these and zeblog).
#pragma once

#include <cstddef>
#include <vector>

#include "ArgValue.h"
#include "zeb_types.h"

class ILog;
class NVList;
class VList;
class ZEBMsgStruct;

// An option a program handles, and the action bit it sets (0: none).
struct CommandOption {
    int number;
    int bit;
};

// One usage line: the text after the program name, and the action bit that
// selects it in the per-action usage (0: printed always, last).
struct UsageLine {
    int bit;
    const char* text;
};

struct CommandSpec {
    const char* program;  // the program name in usage lines
    const CommandOption* options;
    size_t n_options;
    const UsageLine* full;  // the full usage, in order
    size_t n_full;
    const UsageLine* per_action;  // the per-action usage, in order
    size_t n_per_action;
};

// The argument table of one run. Positions are word numbers, word 0 the
// program name; w counts the words.
class CommandArgs {
public:
    explicit CommandArgs(const CommandSpec& spec) : spec_(spec) {}

    enum { MAX_WORDS = 1025 };
    enum Kind { NOT_SCANNED = 0, OPTION = 1, VALUE = 2 };

    // The scan common to the programs. True when the program's own rules
    // apply; false with the run's result in *result (usage, refusal, or 0
    // for -list when list_ends_at_once).
    bool scan(int argc, char** argv, bool list_ends_at_once, int* result);

    // Message at WARNING on the error log, then the per-action usage; 1.
    int refuse(s32 id, const char* fmt, const char* a = nullptr, const char* b = nullptr,
               const char* c = nullptr) const;
    int usage() const;               // full usage; 1
    int cs_usage(int options) const;  // per-action usage (full for 0); 1

    int w = 0;
    char** word = nullptr;

    bool is_value(int p) const { return p >= 1 && p < w && kind_[p] == VALUE; }
    bool is_option(int p) const { return p >= 1 && p < w && kind_[p] == OPTION; }
    // The option stands at position p (its last occurrence).
    bool at(int option, int p) const { return p > 0 && pos_[option] == p; }
    int pos(int option) const { return pos_[option]; }
    bool counted(int option) const { return count_[option] > 0; }
    int count(int option) const { return count_[option]; }
    int actions() const { return actions_; }

private:
    const CommandOption* own(int number) const;
    void print_usage(const UsageLine* lines, size_t n, int options, bool all) const;

    const CommandSpec& spec_;
    std::vector<int> kind_;
    int pos_[ARG_ERROR] = {};
    int count_[ARG_ERROR] = {};
    int actions_ = 0;
};

// One message line of category 25 on log (first-failure capture first).
void command_message(ILog* log, s32 sev, s32 id, const char* fmt, const char* a = nullptr, const char* b = nullptr,
                     const char* c = nullptr);
// Text on the output log exactly as given and whole (in pieces of 4095
// characters), then one newline; never used as a format.
void command_print_data(s32 id, const char* text, size_t len);

// A reply of the local daemon: the message and its parsed list (none when
// the text is not one JSON object). Owns both.
struct CommandReply {
    CommandReply() = default;
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply();
    void reset();

    ZEBMsgStruct* msg = nullptr;
    NVList* list = nullptr;
};

enum CommandExchange { COMMAND_REPLIED = 0, COMMAND_NO_REQUEST, COMMAND_NO_REPLY };

// Builds the operation, sends it to the local daemon and parses the reply.
// COMMAND_REPLIED with the reply; else after 30301 (no request) or 30302 (no
// reply, unless quiet).
CommandExchange command_exchange(const char* op, const char* obj_type, VList* names, VList* options, NVList* options_map,
                      char* tag, CommandReply& reply, bool quiet_without_reply = false);
// The reply text as received ("" for none).
const char* command_reply_text(const CommandReply& reply);
