/*
 * Drives queued HTTPClient requests from a shared poll loop, each entry tying a client to a ref
 * mark and a slot in the poll set. setup_for_poll must run before the poll and do_io after it,
 * because readiness is looked up by the slots handed out beforehand. Clients change state in their
 * own read and write steps, and do_io then deletes the finished ones whose ref is 0. A client
 * added with another ref stays readable after it finishes, until release is called.
 */
#include "HTTPClientQueue.h"

#include "HTTPClient.h"
#include "VList.h"
#include "poll_fd_set.h"

HTTPClientQueue* HTTPClientQueue::instance()
{
    // Built on first use and never destroyed: clients queued at exit stay.
    static HTTPClientQueue* the_queue = new HTTPClientQueue();
    return the_queue;
}

HTTPClientQueue::HTTPClientQueue() : m_httpc_queue(new VList()) {}

HTTPClientQueue::~HTTPClientQueue() { delete m_httpc_queue; }

bool HTTPClientQueue::is_active(const HTTPClient* hc)
{
    HTTPClient::ST st = hc->get_state();
    return st != HTTPClient::INIT && st != HTTPClient::DONE && st != HTTPClient::FAILED &&
           st != HTTPClient::INVALID;
}

void HTTPClientQueue::release(HTTPClient* hc)
{
    // Only marks the entry: the client is deleted by a later do_io, once it has finished. A null
    // or unknown client is ignored.
    if (HTTPClientQueueEntry* q = hc != nullptr ? find(hc) : nullptr)
        q->ref = 0;
}

s32 HTTPClientQueue::count() const { return m_httpc_queue->count(); }

HTTPClientQueueEntry* HTTPClientQueue::find(const HTTPClient* hc) const
{
    for (VElem* e = m_httpc_queue->head(); e != nullptr; e = e->next()) {
        HTTPClientQueueEntry* q = static_cast<HTTPClientQueueEntry*>(e->getptr());
        if (q->hc == hc)
            return q;
    }
    return nullptr;
}

namespace {

void release_slot(void* arg)
{
    HTTPClientQueueEntry* q = static_cast<HTTPClientQueueEntry*>(arg);
    if (q->poll_index != -1) {
        put_poll_index(q->poll_index);
        q->poll_index = -1;
    }
}

}  // namespace

bool HTTPClientQueue::add_httpc(HTTPClient* hc, int ref)
{
    HTTPClientQueueEntry* q = new HTTPClientQueueEntry{ref, hc, -1};
    // Set before do_connect, which may fail at once and close the socket; poll_index is still -1
    // then, so the hook has nothing to return.
    hc->set_close_hook(release_slot, q);
    hc->do_connect();
    m_httpc_queue->append(static_cast<void*>(q), (s8)1);
    return true;
}

void HTTPClientQueue::setup_for_poll()
{
    for (VElem* e = m_httpc_queue->head(); e != nullptr; e = e->next()) {
        HTTPClientQueueEntry* q = static_cast<HTTPClientQueueEntry*>(e->getptr());
        // A peer that never answers must not keep its socket and slot. The
        // slot goes at once with the socket: the poll may hand the same
        // descriptor number to a new connection.
        if (q->hc->check_deadline() && q->poll_index != -1) {
            put_poll_index(q->poll_index);
            q->poll_index = -1;
        }
        if (!is_active(q->hc) || q->hc->get_fd() < 0)
            continue;
        if (q->poll_index == -1)
            q->poll_index = get_poll_index(q->hc->get_fd());
        if (q->poll_index == -1)
            continue;  // the set is full: try again before the next poll
        poll_reset(q->poll_index);
        if (q->hc->write_needed())
            poll_rw(q->poll_index);
        else
            poll_r(q->poll_index);
    }
}

void HTTPClientQueue::do_io()
{
    for (VElem* e = m_httpc_queue->head(); e != nullptr; e = e->next()) {
        HTTPClientQueueEntry* q = static_cast<HTTPClientQueueEntry*>(e->getptr());
        if (!is_active(q->hc) || q->poll_index == -1)
            continue;
        if (sock_ready_r(q->poll_index))
            q->hc->do_read();
        // The read may have finished the client and given its slot back through the hook, so the
        // state is tested again before the slot is used.
        if (is_active(q->hc) && sock_ready_w(q->poll_index))
            q->hc->do_write();
        q->hc->check_deadline();
    }
    VElem* e = m_httpc_queue->head();
    while (e != nullptr) {
        // Taken before the element can be deleted below.
        VElem* next = e->next();
        HTTPClientQueueEntry* q = static_cast<HTTPClientQueueEntry*>(e->getptr());
        HTTPClient::ST st = q->hc->get_state();
        if (st == HTTPClient::DONE || st == HTTPClient::FAILED || st == HTTPClient::INVALID) {
            if (st == HTTPClient::DONE) {
                char answer[HTTPClient::BUF_SIZE];
                q->hc->get_response_data(answer, sizeof answer);  // read and dropped
            }
            if (q->ref == 0) {
                if (q->poll_index != -1)
                    put_poll_index(q->poll_index);
                // The client goes before its entry, because its destructor may still call
                // release_slot with q.
                delete q->hc;
                delete q;
                delete e;
            }
        }
        e = next;
    }
}
