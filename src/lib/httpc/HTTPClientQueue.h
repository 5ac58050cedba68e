// The process's outgoing clients, driven by the daemon's main loop through
// the web server's poll set: slots before the poll, I/O after it.
#pragma once

#include "zeb_types.h"

class HTTPClient;
class VList;

struct HTTPClientQueueEntry {
    s32 ref;  // 0: the queue deletes the client when it has finished
    HTTPClient* hc;
    s32 poll_index;  // -1 while the client has no slot
};

class HTTPClientQueue {
public:
    static HTTPClientQueue* instance();

    HTTPClientQueue();
    ~HTTPClientQueue();
    HTTPClientQueue(const HTTPClientQueue&) = delete;
    HTTPClientQueue& operator=(const HTTPClientQueue&) = delete;

    // Starts the client's connect and queues it; true.
    bool add_httpc(HTTPClient* hc, int ref);
    void setup_for_poll();
    void do_io();

    // The caller that queued hc with a reference gives it up: the queue
    // deletes it once it has finished, at the next do_io when it has.
    void release(HTTPClient* hc);

    s32 count() const;
    // The entry of a queued client; none when it is not queued.
    HTTPClientQueueEntry* find(const HTTPClient* hc) const;

private:
    static bool is_active(const HTTPClient* hc);

    VList* m_httpc_queue;
};
