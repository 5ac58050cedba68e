// Posting an operation text to another cluster's daemon through the HTTP
// client queue.
#pragma once
#include "zeb_types.h"

class HTTPClient;
class ZEBMsgStruct;

enum { ZEB_PROTOCOL_HTTP = 0, ZEB_PROTOCOL_HTTPS = 1 };
typedef enum { PROTO_HTTP = ZEB_PROTOCOL_HTTP, PROTO_HTTPS = ZEB_PROTOCOL_HTTPS } http_protocol;

class HTTPTransport {
public:
    // True when the POST was queued; the caller keeps the message.
    static bool send_message(ZEBMsgStruct* message, s32 protocol, const char* path, const char* cluster_uuid,
                             const char* address, bool verbose_nw_logging);
    // Queues one request to url (always true); the answering daemon must be
    // the cluster peer_uuid names (none: any business-services cluster).
    // method is an HTTPClient::METHOD; only a POST carries the text.
    static bool send_message(ZEBMsgStruct* message, const char* url, s32 method, bool verbose_nw_logging,
                             const char* peer_uuid);
    static void init(const char* filename, unsigned short port);

    // A message whose delivery the sender follows: queued like the first
    // send_message, but the queue keeps the client for the sender until it
    // is released; none when nothing was queued.
    static HTTPClient* send_followed_message(ZEBMsgStruct* message, s32 protocol, const char* path,
                                             const char* cluster_uuid, bool verbose_nw_logging);
    enum Delivery { DELIVERY_PENDING = 0, DELIVERY_TAKEN = 1, DELIVERY_FAILED = 2 };
    // Taken once the peer answered (it took the message in), failed when
    // the client gave up before that.
    static s32 delivery(const HTTPClient* hc);
    // The sender no longer follows hc: the queue deletes it once it has
    // finished.
    static void release_followed(HTTPClient* hc);
};

// The first of the addresses (each followed by one blank) at which a
// connection to port 2410 completes within 5 seconds, as a new[] text; none
// when there is none or no input.
char* do_check_connect(const char* addresses);
