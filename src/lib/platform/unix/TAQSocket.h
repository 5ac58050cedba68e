// Socket, event-polling and name look-up wrappers.
#pragma once

#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "TAQPlatformTypes.h"

// Nothing needs setting up on this platform, so both calls just report success.
s32 TAQSocketInit();
s32 TAQSocketCleanup();
s32 TAQSocketOpen(s32 domain, s32 type, s32 protocol, s32* err);
void TAQSocketClose(s32* fd);
s32 TAQSocketShutdown(s32 fd, s32 how);
s32 TAQSocketAccept(s32 fd, s32* err);
s32 TAQSocketSetCloExec(s32 fd, s32* err);
// Sets the status flags to exactly O_NONBLOCK.
s32 TAQSocketSetNonBlock(s32 fd, s32* err);
s32 TAQSocketSetBlock(s32 fd, s32* err);
s32 TAQSockSelect(s32 n, fd_set* r, fd_set* w, fd_set* e, timeval* t);
s32 TAQSockRecvFrom(s32 fd, char* buf, s32 len, s32 flags, sockaddr* from, s32 fromlen);
s32 TAQSockSendTo(s32 fd, char* buf, s32 len, s32 flags, sockaddr* to, s32 tolen);
s32 TAQSetSockOpt(s32 fd, s32 level, s32 name, void* val, s32 len);
// len must point to a socklen_t that holds the size of val on entry; it receives the size actually
// used.
s32 TAQGetSockOpt(s32 fd, s32 level, s32 name, void* val, void* len);
s32 TAQSocketError();
// Gives 1 for equal addresses and 0 otherwise, the reverse of memcmp.
s32 TAQSocketCompareHost(sockaddr a, sockaddr b);

// Called on the thread that waits, once per ready descriptor; cookie is passed through unchanged.
typedef void (*events_available)(s32 fd, s32 events, void* cookie);
s32 TAQSetupPoll(u32 max_fds);
// Release the array with TAQDestroyPollStructure, which knows its element type.
void* TAQSetupPollStructure(u32 max_fds);
void TAQDestroyPollStructure(void* events);
s32 TAQAddfdToPoll(s32 epfd, s32 fd, s32 operation);
s32 TAQModifyfdToPoll(s32 epfd, s32 fd, s32 operation);
s32 TAQRemovefdFromPoll(s32 epfd, s32 fd);
// events needs room for max_fds entries. sleep is in milliseconds; -1 waits without limit and 0
// only checks.
s32 TAQWaitForPollEvents(s32 epfd, void* events, events_available cb, s32 max_fds, s32 sleep, void* cookie);

s32 TAQInet_PtoN(s32 af, const char* src, void* dst);
const char* TAQInet_NtoP(s32 af, const void* src, char* dst, s32 len);
// The strings and addresses in result live in buf, so keep both for as long as the result is used.
hostent* TAQGetHostByName(const char* name, hostent* result, char* buf, s32 buflen, s32* herr);
hostent* TAQGetHostByAddr(const char* addr, s32 len, s32 type, hostent* result, char* buf, s32 buflen, s32* herr);
servent* TAQGetServByName(const char* name, const char* proto, servent* result, char* buf, s32 buflen);
protoent* TAQGetProtoByName(const char* name, protoent* result, char* buf, s32 buflen);
