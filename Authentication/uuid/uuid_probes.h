// Where a virtual machine's UUID comes from: the Xen inventory file of a
// control domain and the VMware backdoor of a guest.
#pragma once

#include <cstdint>
#include <cstdio>

namespace hostuid {

extern const char* const xenFileName;  // "/etc/xensource-inventory"

// The value of key<open>value<close> in the inventory as "{value}"; the
// stream is closed in every case. 0, 3, 9, 12 or 13.
int readVMUUIDFromFile(FILE* stream, const char* key, const char* open, const char* close, char** text,
                       int* length);

// Registers loaded for, and returned by, one backdoor port input.
struct VmwareRegisters {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

constexpr uint32_t kVmwareMagic = 0x564D5868;
constexpr uint32_t kVmwareGetBiosUuid = 19;
constexpr uint32_t kVmwarePort = 0x5658;

void call_vmware_io_port(VmwareRegisters* registers);

// Turns a backdoor answer into the 38-character text in buffer; 0, or -1
// when the answer holds no UUID.
int format_vmware_answer(const VmwareRegisters& answer, char* buffer);

// The VMware BIOS UUID as text in buffer (at least 39 bytes): 0; -1 no UUID;
// -2 no child process; -3 not a VMware guest; -4 no buffer.
int get_gos_uuid(char* buffer);

}  // namespace hostuid
