// Posting operations to other clusters' daemons, and the checks of who sent
// an operation that the handlers share.
#pragma once
#include "zeb_types.h"

class Cluster;
class ZEBOperation;
struct OperationSource;

// "SourceCluster", "SourceSystem" and, when with_version, the version words.
void stamp_source(ZEBOperation* op, bool with_version);
// Renders op and posts it over HTTPS to the cluster's daemon (its single
// virtual address or last working address, or address when given); true
// when the transport queued it.
bool post_operation(ZEBOperation* op, const char* cluster_uuid, const char* address, bool verbose);
// Posts a rendered text (kept by the caller).
bool post_text(const char* text, const char* cluster_uuid, bool verbose);
// A fresh "-ack" envelope for obj_type as JSON text.
char* ack_reply(const char* obj_type);
// The local cluster's name, or none.
const char* local_cluster_name();

// The cluster that request intake authenticated; none when unknown. When op
// carries a "SourceCluster" that names another cluster the operation is
// forged: it is logged and the result is none with forged set.
Cluster* authenticated_sender(ZEBOperation* op, const OperationSource& source, bool& forged);
