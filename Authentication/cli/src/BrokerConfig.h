// Configuring the local broker from a package: stop it, run the broker
// program in its configuration mode, record the port exchange, start it;
// the child-process runner and the two directory helpers of packages.
#pragma once

#include <stddef.h>

#include <string>

struct ab_params {
    const char* identity = nullptr;
    const char* password = nullptr;
    const char* root_domain = nullptr;
    const char* root_broker = nullptr;
    bool start_broker = false;
    bool enable_trel = false;
    int mode = 1;  // 1 authentication broker, 2 root broker, 3 both
};

int configBroker(const ab_params* params);
// The child's raw wait status, or -1.
int runCommand(const char* path, int argc, char* const* argv);
int startBroker();
int stopBroker();
// The installed path of a program of the product; false when none.
bool prepareExePath(const char* name, char* buffer, size_t size, int kind);
bool isDirectoryExists(const char* path);
bool create_path(const char* path);
