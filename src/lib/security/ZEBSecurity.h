// The daemon's access list: which clusters' daemons may call "/ZEB".
#pragma once

class ZEBSecurity {
public:
    // Rewrites the admin access file for the clusters the local cluster works
    // with: true when the file was written completely.
    static bool gen_new_acl();
};
