// Recording transport: keeps every posted text; refuses an unknown cluster
// as the real transport does.
#include "Cluster.h"
#include "Doubles.h"
#include "HTTPTransport.h"
#include "ZEBMsgStruct.h"

bool HTTPTransport::send_message(ZEBMsgStruct* message, s32 protocol, const char* path, const char* cluster_uuid,
                                 const char* address, bool verbose_nw_logging)
{
    zebdouble::Recorder& r = zebdouble::rec();
    if (message == nullptr || path == nullptr || cluster_uuid == nullptr || Cluster::find(cluster_uuid) == nullptr)
        return false;
    if (r.transport_fails)
        return false;
    if (r.transport_refusals > 0) {
        r.transport_refusals--;
        return false;
    }
    r.posts.push_back({cluster_uuid, message->getnwmessage() != nullptr ? message->getnwmessage() : "", protocol, path,
                       address != nullptr, verbose_nw_logging, address != nullptr ? address : ""});
    if (r.on_post)
        r.on_post();
    return true;
}

char* do_check_connect(const char* addresses)
{
    zebdouble::rec().calls.push_back({"do_check_connect", "", addresses != nullptr ? addresses : ""});
    const std::string& r = zebdouble::rec().check_connect_result;
    return r.empty() ? nullptr : bo_strdup(r.c_str());
}
