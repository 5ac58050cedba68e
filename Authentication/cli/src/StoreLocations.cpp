/*
 * Finds the directory of the user's credential stores by asking the library, and falls back on the
 * default directory of the profile, worked out from the configuration file's name.
 */
#include "StoreLocations.h"

#include "JoqatFrame.h"
#include "at_profile_paths.h"
#include "credmgr_status.h"
#include "credmgr_types.h"
#include "zelkat_api.h"

std::string profileDirectory(const char* configName)
{
    return std::string(configName, at_config_dir_length(configName));
}

int userStoreDirectory(std::string& dir)
{
    zelkat_store_details_t* details = nullptr;
    int rc = zelkAtGetStoreDetails(at_handle, &details);
    if (rc == 0 && details) {
        const char* name = details->u.file.details.utf8_dir_name;
        bool file = details->store_type == 0 && name;
        if (file) dir = name;
        // Must follow the copy into dir, since name points into details.
        zelkAtFree(details);
        return file ? 0 : -2;
    }
    if (details) zelkAtFree(details);
    char* named = nullptr;
    // No directory stored (a memory store leaves none): the library keeps
    // the stores in the profile's default directory.
    if (rc != CM_E_NO_STORE_DIR || zelkAtGetLocalConfigFileName(at_handle, &named) != 0 || !named) {
        // Reached for any other error too, so only CM_E_NO_STORE_DIR leads to the default.
        if (named) zelkAtFree(named);
        return -1;
    }
    dir = at_store_dir(nullptr, profileDirectory(named));
    zelkAtFree(named);
    return 0;
}
