// The business-services daemon: start-up and stop, the main loop, request
// intake and dispatch, and the "Daemon" operations.
#pragma once

#include <cstddef>

#include "OperationSource.h"
#include "zeb_types.h"

class NVList;
class VList;
class ZEBOperation;
struct ehttpd_arg;
struct ehttpd_ctx;

// Start-up mode word: set by -foreground.
const s32 ZEBD_MODE_FOREGROUND = 0x80;

// The loop runs while non-zero; a stop acknowledged at stop_req_time
// (monotonic seconds, 0: none) ends it more than 5 seconds later.
extern s32 processing;
extern u32 stop_req_time;

[[noreturn]] void MAIN(int argc, char** argv);
void setEnv();
s32 zebd_process_args(int argc, char** argv);
[[noreturn]] void zebd_usage(s32 sev, s32 id, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void zebd_version();
void initLogging(s32 mode);
bool setup_locking();
void put_args(char** argv);
[[noreturn]] void stop_zebd(VList* options);
void pm_block_func(int);
void exit_grace();

int run_as_server_mt(int mode, int port, char* config_path);

// Request intake: the "/ZEB" handler, the dispatch of complete requests
// once per pass, and the peer operations queued for the next pass.
void process_zeb(ehttpd_arg* arg);
void dispatch_received_requests();
void release_received_requests();
const char* process_message_internal(char* request, const char* remote_user, const char* remote_addr);
// Performs one slice of the queued peer operations.
void process_message_queue();
// Whether queued peer operations are left for a later pass.
bool queued_operations_waiting();
// The largest request body taken (ZEBD_MAX_REQUEST_BODY in zeb.conf, bytes).
size_t max_request_body();

// The "Daemon" object type; requester: the caller's name, for messages.
const char* process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source,
                              const char* requester = nullptr);
char* add_del_logtags(const char* op_type, NVList* names);
char* process_log_message(const char* op_type, ZEBOperation* op);
