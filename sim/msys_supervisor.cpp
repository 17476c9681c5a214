#include "msys_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox_util.h"
#include "seccomp_arch.h"

namespace sim {
namespace {

// As the MSys driver numbers them: each says 4 bytes of argument.
constexpr uint32_t kPartitionInfo = 0x80044d1a;  // fills 8 (size, data length) pairs
constexpr uint32_t kFormat = 0x40044d18;         // the flash's block count, by value
constexpr uint32_t kPartition = 0x40044d19;      // points at 8 block counts
constexpr size_t kInfoBytes = 64;
constexpr size_t kCountsBytes = 32;
constexpr char kDevice[] = "/dev/mtd0";

int Seccomp(unsigned op, unsigned flags, void *arg) { return int(syscall(SYS_seccomp, op, flags, arg)); }

// Whether the caller's descriptor is the MSys device, as its own process
// names it.
bool IsMSysDevice(pid_t pid, uint64_t fd) {
    if (fd > INT32_MAX) return false;
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[64];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return strcmp(target, kDevice) == 0;
}

bool CopyToCaller(pid_t pid, uint64_t address, const void *data, size_t size) {
    iovec local{const_cast<void *>(data), size};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's memory, as the kernel hands it on
    iovec remote{reinterpret_cast<void *>(address), size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

bool CopyFromCaller(pid_t pid, uint64_t address, void *data, size_t size) {
    iovec local{data, size};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's memory, as the kernel hands it on
    iovec remote{reinterpret_cast<void *>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

// The driver's answer, as 0 or a negative errno; `handled` false leaves the
// call to the kernel (another descriptor, such as a partition's own device).
int Answer(FlashDevice &flash, int listener, const seccomp_notif &req, bool &handled) {
    // The notification carries the pid unsigned; it is a pid_t all the same.
    const auto pid = static_cast<pid_t>(req.pid);
    handled = IsMSysDevice(pid, req.data.args[0]);
    // The caller may have gone, and its pid been reused, while we looked.
    uint64_t id = req.id;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return -ENOENT;
    if (!handled) return 0;
    uint64_t arg = req.data.args[2];
    switch (uint32_t(req.data.args[1])) {
        case kPartitionInfo: {
            char info[kInfoBytes];
            int result = flash.MSysInfo(info);
            if (result == 0 && !CopyToCaller(pid, arg, info, sizeof info)) result = -EFAULT;
            return result;
        }
        case kFormat:
            return flash.MSysFormat(arg);
        case kPartition: {
            uint32_t counts[kCountsBytes / sizeof(uint32_t)];
            if (!CopyFromCaller(pid, arg, counts, sizeof counts)) return -EFAULT;
            return flash.MSysPartition(counts);
        }
    }
    handled = false;
    return 0;
}

[[noreturn]] void Serve(FlashDevice &flash, int listener) {
    seccomp_notif_sizes sizes{};
    if (Seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) _exit(1);
    // The kernel may know larger records than these headers do.
    std::vector<char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto *req = reinterpret_cast<seccomp_notif *>(reqBuf.data());
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(respBuf.data());
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        // Every process under the filter has ended.
        if ((p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0) _exit(0);
        memset(reqBuf.data(), 0, reqBuf.size());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            _exit(1);
        }
        bool handled = false;
        int result = Answer(flash, listener, *req, handled);
        memset(respBuf.data(), 0, respBuf.size());
        resp->id = req->id;
        if (!handled) {
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            resp->error = result;
            resp->val = 0;
        }
        // A caller that has gone makes this fail with ENOENT: nothing to do.
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
}

}  // namespace

int StartMSysSupervisor(FlashDevice &flash) {
    int pair[2];
    Check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0, "msys: socketpair");
    pid_t supervisor = fork();
    Check(supervisor >= 0, "msys: fork");
    if (supervisor == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(pair[1]);
        int listener = ReceiveFd(pair[0]);
        close(pair[0]);
        if (listener < 0) _exit(0);  // the worker never came
        Serve(flash, listener);
    }
    close(pair[0]);
    return pair[1];
}

bool InstallMSysFilter(int supervisor) {
    constexpr uint32_t kArgLow = offsetof(seccomp_data, args[1]);  // the request number's 32 bits
    std::vector<sock_filter> filter = SeccompFilter({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPartitionInfo, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFormat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPartition, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    });
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    bool ok = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    int listener = ok ? Seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program) : -1;
    ok = listener >= 0 && SendFd(supervisor, listener);
    if (listener >= 0) close(listener);
    close(supervisor);
    return ok;
}

}  // namespace sim
