// The option map of the current command and the operations that take
// options out of it, the principal-text splitter, the superuser test and
// the guards for what the library hands out.
#pragma once

#include <stdio.h>

#include <exception>
#include <map>
#include <string>

#include "zelkat_api.h"

// Option token exactly as typed -> the value that followed it ("" when none).
extern std::map<std::string, std::string> commandMap;
extern const char* const commandprefix[2];

class JoqCliException : public std::exception {
public:
    explicit JoqCliException(const std::string& message) : message_(message) {}
    ~JoqCliException() override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

// 0 when argv[2] onwards went into commandMap; -1 after printing the error.
int populateCommandMap(int argc, char** argv);
// Wipes every value left in commandMap and empties it.
void clearCommandMap();

int consumeCommandOption(const std::string& option, std::string& value);
int consumeOptionalCommandOption(const std::string& option, std::string& value);
int consumeBoolCommandOption(const std::string& option, int& flag);
int consumeOptCmdOptValue(const std::string& option, std::string& value);
bool checkForHelp();
int allCommandsConsumed();
int isValueNull(const std::string& value);
bool isInteger(const char* text);
int getCommandOptValue(const char* option, int argc, char** argv, std::string& value);
bool isCommandOptionPresent(const char* option, int argc, char** argv);
bool issu();

// Part 0 the name, 1 the middle part, 2 the domain of "name[/middle]@domain".
int parseUserInfo(const std::string& text, std::string& part, int index);

// Releases a block the library handed out when the scope ends.
template <class T>
class AtAllocPtr {
public:
    explicit AtAllocPtr(T* p = nullptr) : p_(p) {}
    ~AtAllocPtr()
    {
        if (p_) zelkAtFree(p_);
    }
    AtAllocPtr(const AtAllocPtr&) = delete;
    AtAllocPtr& operator=(const AtAllocPtr&) = delete;
    T* get() const { return p_; }
    T** operator&() { return &p_; }
    T* operator->() const { return p_; }
    void reset(T* p)
    {
        if (p_) zelkAtFree(p_);
        p_ = p;
    }

private:
    T* p_;
};

class FileGuard {
public:
    explicit FileGuard(FILE* f = nullptr) : f_(f) {}
    ~FileGuard()
    {
        if (f_) fclose(f_);
        f_ = nullptr;
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    FILE* get() const { return f_; }

private:
    FILE* f_;
};
