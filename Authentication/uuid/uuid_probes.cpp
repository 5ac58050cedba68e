/*
 * Finds the UUID given to a virtual machine, either by cutting a delimited value out of a text
 * file or by asking the hypervisor through an I/O port. Since the port input can fault,
 * get_gos_uuid runs it in a forked child that sends the registers back through a pipe; the parent
 * collects them, reaps the child and formats the answer. A fault is remembered in rc, so later
 * calls return without forking.
 */
#include "uuid_probes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "uuid_debug.h"

namespace hostuid {

const char* const xenFileName = "/etc/xensource-inventory";

namespace {

// -1 once a probe found that this is no VMware guest; never reset.
std::atomic<int> rc{0};

// Leaves the stream at its start, so the caller's read begins with the first byte.
long stream_size(FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

// The probing child: it may only run the port input, report and leave.
[[noreturn]] void probe_child(int report_fd, VmwareRegisters registers) {
    signal(SIGSEGV, SIG_DFL);  // a fault ends the child: not a guest
    // That fault is the expected answer, not a crash worth a core file of
    // the caller's whole memory.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    call_vmware_io_port(&registers);
    ssize_t n;
    do {
        n = write(report_fd, &registers, sizeof registers);
    } while (n < 0 && errno == EINTR);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(n == static_cast<ssize_t>(sizeof registers) ? 0 : 1);
}

}  // namespace

// Takes over the stream and closes it on every path. The outputs are set only on success, and the
// text is then the caller's to free.
int readVMUUIDFromFile(FILE* stream, const char* key, const char* open, const char* close, char** text,
                       int* length) {
    debug_line(1, "readVMFromFile: Entering.\n");
    debug_line(3, "\treadVMFromFile: reading from the file %d:%s.\n", fileno(stream), key);
    long size = stream_size(stream);
    if (size < 0) {
        debug_line(1, "\treadVMFromFile: Error in fseek.\n");
        std::fclose(stream);
        return 12;
    }
    if (size == 0) {
        debug_line(1, "\treadVMFromFile: 0 bytes read.\n");
        std::fclose(stream);
        return 13;
    }
    size_t content_length = static_cast<size_t>(size);
    char* content = static_cast<char*>(std::malloc(content_length + 1));
    if (!content) {
        debug_line(0, "\treadVMFromFile: ERROR malloc failed.\n");
        std::fclose(stream);
        return 3;
    }
    size_t done = 0;
    while (done < content_length) {
        size_t n = std::fread(content + done, 1, content_length - done, stream);
        if (n == 0) break;
        done += n;
    }
    std::fclose(stream);
    if (done < content_length) {
        debug_line(1, "\treadVMFromFile: Error in fread.\n");
        std::free(content);
        return 9;
    }
    // strstr below needs this terminator.
    content[content_length] = '\0';

    size_t key_length = std::strlen(key);
    size_t open_length = std::strlen(open);
    const char* value = nullptr;
    // The key must be followed directly by the opening text, and the first such place wins. With
    // key ID= and a single quote on both sides, ID='ab' puts value at offset 4.
    for (size_t at = 0; at + key_length + open_length <= content_length && !value; ++at) {
        if (std::memcmp(content + at, key, key_length) == 0 &&
            std::memcmp(content + at + key_length, open, open_length) == 0)
            value = content + at + key_length + open_length;
    }
    // A value without its closing quote counts as absent.
    const char* end = value ? std::strstr(value, close) : nullptr;
    if (!end) {
        std::free(content);
        return 13;
    }
    size_t value_length = static_cast<size_t>(end - value);
    // Two braces and the terminator: ab becomes {ab}, reported with length 4.
    char* out = static_cast<char*>(std::malloc(value_length + 3));
    if (!out) {
        debug_line(0, "\treadVMFromFile: ERROR malloc failed.\n");
        std::free(content);
        return 3;
    }
    out[0] = '{';
    std::memcpy(out + 1, value, value_length);
    out[value_length + 1] = '}';
    out[value_length + 2] = '\0';
    std::free(content);
    *text = out;
    *length = static_cast<int>(value_length + 2);
    debug_line(3, "\treadVMFromFile: read %s:%d.\n", out, *length);
    return 0;
}

void call_vmware_io_port(VmwareRegisters* r) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t eax = r->eax, ebx = r->ebx, ecx = r->ecx, edx = r->edx;
    __asm__ __volatile__("inl %%dx, %%eax" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx) : : "memory");
    r->eax = eax;
    r->ebx = ebx;
    r->ecx = ecx;
    r->edx = edx;
#else
    raise(SIGSEGV);  // no backdoor on this processor
#endif
}

int format_vmware_answer(const VmwareRegisters& a, char* buffer) {
    // An unchanged magic number means that nothing replaced the register.
    if (a.eax == 0 || a.eax == kVmwareMagic || a.eax == 0xFFFFFFFFu) return -1;
    unsigned char b[16];
    // Each register is laid out lowest byte first, whatever the processor: eax 0x44332211 prints
    // as 11223344.
    const uint32_t words[4] = {a.eax, a.ebx, a.ecx, a.edx};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) b[w * 4 + i] = static_cast<unsigned char>(words[w] >> (8 * i));
    // The buffer must hold 39 bytes: 32 digits, 4 hyphens, 2 braces and the terminator.
    std::snprintf(buffer, 39, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return 0;
}

int get_gos_uuid(char* buffer) {
    if (!buffer) return -4;
    buffer[0] = '\0';
    if (rc.load() == -1) return -3;
    VmwareRegisters registers = {kVmwareMagic, 0, kVmwareGetBiosUuid, kVmwarePort};

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -2;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return -2;
    }
    if (child == 0) probe_child(report[1], registers);
    // The parent must drop its own write end, or the read loop would never see end of file after a
    // child that died silently.
    close(report[1]);

    VmwareRegisters answer;
    size_t got = 0;
    while (got < sizeof answer) {
        ssize_t n = read(report[0], reinterpret_cast<char*>(&answer) + got, sizeof answer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -2;
    }
    // Only these two signals settle the question for good; after any other failure the next call
    // probes again.
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS)) {
        rc.store(-1);
        return -3;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof answer) return -1;
    return format_vmware_answer(answer, buffer);
}

}  // namespace hostuid
