// Hardware and IP addresses of the host's interfaces.
#pragma once

#include "TAQPlatformTypes.h"

// "xx:xx:xx:xx:xx:xx" of the interface as a new[] text, or null.
char* TAQGetMacAddress(s32 fd, const char* ifname);
// *hwaddr = new[] copy of the hardware address of the interface holding ip,
// or a new[] text holding one blank when none does.
void TAQGetHWAddrForIP(const char* ip, char** hwaddr);
// True when the IPv4 address is assigned to one of the interfaces.
bool TAQIsLocalIP(const char* address, s32 family);
