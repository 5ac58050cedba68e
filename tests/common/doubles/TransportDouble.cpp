// Recording transport: keeps every posted text; refuses an unknown cluster
// as the real transport does. A followed post is a token whose delivery is
// what the recorder says at the time it is asked.
#include <cstdint>

#include "Cluster.h"
#include "Doubles.h"
#include "HTTPTransport.h"
#include "ZEBMsgStruct.h"

bool HTTPTransport::send_message(ZEBMsgStruct* message, s32 protocol, const char* path, const char* cluster_uuid,
                                 const char* address, bool verbose_nw_logging)
{
    zebdouble::Recorder& r = zebdouble::rec();
    // Invalid requests are turned away before the knobs are read, so they do not use up a planned
    // refusal.
    if (message == nullptr || path == nullptr || cluster_uuid == nullptr || Cluster::find(cluster_uuid) == nullptr)
        return false;
    if (r.transport_fails)
        return false;
    // A countdown: with transport_refusals at 2 the next two valid posts fail and the third is
    // recorded. While transport_fails is set the count stays as it is.
    if (r.transport_refusals > 0) {
        r.transport_refusals--;
        return false;
    }
    r.posts.push_back({cluster_uuid, message->getnwmessage() != nullptr ? message->getnwmessage() : "", protocol, path,
                       address != nullptr, verbose_nw_logging, address != nullptr ? address : ""});
    // Runs after the post is stored, so the hook already sees it in the recorder.
    if (r.on_post)
        r.on_post();
    return true;
}

HTTPClient* HTTPTransport::send_followed_message(ZEBMsgStruct* message, s32 protocol, const char* path,
                                                 const char* cluster_uuid, bool verbose_nw_logging)
{
    if (!send_message(message, protocol, path, cluster_uuid, nullptr, verbose_nw_logging))
        return nullptr;
    zebdouble::Recorder& r = zebdouble::rec();
    r.followed_posts++;
    r.followed_open++;
    // The token is the running number of the post, not an address, and must not be dereferenced.
    // Counting up first makes it start at 1, which keeps it apart from the null that reports a
    // failure.
    return reinterpret_cast<HTTPClient*>(static_cast<uintptr_t>(r.followed_posts));
}

s32 HTTPTransport::delivery(const HTTPClient*) { return zebdouble::rec().delivery; }

// Only lowers the number of open posts, so a test can find tokens that were never released by
// checking that it returns to 0.
void HTTPTransport::release_followed(HTTPClient* hc)
{
    if (hc != nullptr)
        zebdouble::rec().followed_open--;
}

char* do_check_connect(const char* addresses)
{
    zebdouble::rec().calls.push_back({"do_check_connect", "", addresses != nullptr ? addresses : ""});
    const std::string& r = zebdouble::rec().check_connect_result;
    // An empty result is reported as null; otherwise the caller gets a fresh copy, independent of
    // the recorder.
    return r.empty() ? nullptr : bo_strdup(r.c_str());
}
