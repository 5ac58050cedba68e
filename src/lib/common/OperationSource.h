// Who sent an operation, as request intake authenticated it: the handlers
// act for this cluster, never for a name a message merely claims.
#pragma once

struct OperationSource {
    const char* cluster_uuid;  // the authenticated peer cluster; none when unknown
    bool local_host;           // the request came from this host (a command-line program)
};
