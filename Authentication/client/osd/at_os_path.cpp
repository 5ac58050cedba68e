#include "at_os_path.h"

#include "zelkat_install_path.h"

extern "C" {

// The one install-path reader, shared with the loader that programs carry.
int zelkat_rmm_method_make_path_ex(int kind, const char* path, const zelkat_profile_t* dirs, size_t size,
                                   char* buffer, int* status)
{
    return atloader::make_install_path(kind, path, dirs, size, buffer, status);
}

int zelkat_rmm_method_make_path(int kind, const char* path, size_t size, char* buffer, int* status)
{
    return zelkat_rmm_method_make_path_ex(kind, path, nullptr, size, buffer, status);
}

} // extern "C"
