/*
 * Simulates the appliance's controller inside a sandbox. A FUSE file bound at /dev/tarqbios
 * answers three ioctl requests, and a pseudo-terminal bound at /dev/ttyS1 stands for the serial
 * line, read by a forked child. Both record into a Shared block in a MAP_SHARED mapping made in
 * the constructor, so the forked reader's chunks are visible to State() in the parent. Start
 * begins whichever of the two the Controller asks for. Stop closes the pipe that ends the reader
 * and waits for it, after which the line's last bytes are in the block.
 */
#include "controller.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "fuse_server.h"
#include "sandbox_util.h"

namespace sim {

namespace {

// Where the controller's file system is mounted before its file is bound at
// "/dev/tarqbios".
constexpr char kMountPoint[] = "/run/sim/controller";
constexpr char kDevice[] = "/dev/tarqbios";
constexpr char kSerialLine[] = "/dev/ttyS1";

// The requests as the controller's driver numbers them: read-write, type
// 'K', the record's size in the number.
constexpr unsigned kCommand = 0xc0884b01;
constexpr unsigned kAutoPowerOn = 0xc1344b13;
constexpr unsigned kClockGet = 0xc0074b05;

// The largest of the record sizes that Answer copies, the 308 of the auto-power-on record.
constexpr size_t kMaxRecord = 308;
// Requests past 256 and chunks past 1024 are dropped, not wrapped, and the counts stop growing.
constexpr size_t kMaxRequests = 256;
// The reader reads at most this many bytes at a time, so its chunks are never cut.
constexpr size_t kChunkBytes = 256;
constexpr size_t kMaxChunks = 1024;

int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Written at the same address from a forked child, so it must stay plain data with no pointers or
// owning members.
struct ControllerDevice::Shared {
    struct Request {
        int64_t ns;
        uint32_t kind;
        int32_t result;
        uint32_t size;
        unsigned char record[kMaxRecord];
    };
    struct Chunk {
        int64_t ns;
        uint32_t size;
        char bytes[kChunkBytes];
    };
    uint32_t requestCount;
    Request requests[kMaxRequests];
    uint32_t chunkCount;
    Chunk chunks[kMaxChunks];
};

std::string ControllerState::SerialBytes() const {
    std::string all;
    for (const auto &c : serial) all += c.bytes;
    return all;
}

ControllerDevice::ControllerDevice(const Controller &controller) : controller_(controller) {
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void *map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error(std::string("controller: mmap: ") + strerror(errno));
    // Placement new value-initializes the block, so both counts start at zero.
    shared_ = new (map) Shared{};
}

ControllerDevice::~ControllerDevice() {
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
}

ControllerState ControllerDevice::State() const {
    ControllerState state;
    for (uint32_t i = 0; i < std::min<uint32_t>(shared_->requestCount, kMaxRequests); ++i) {
        const auto &r = shared_->requests[i];
        state.requests.push_back({ControllerRequestKind(r.kind),
                                  std::string(reinterpret_cast<const char *>(r.record), r.size), r.result, r.ns});
    }
    for (uint32_t i = 0; i < std::min<uint32_t>(shared_->chunkCount, kMaxChunks); ++i) {
        const auto &c = shared_->chunks[i];
        state.serial.push_back({c.ns, std::string(c.bytes, c.size)});
    }
    return state;
}

int ControllerDevice::Answer(unsigned request, void *data) {
    ControllerRequestKind kind;
    size_t size;
    switch (request) {
        case kCommand: kind = ControllerRequestKind::Command, size = 136; break;
        case kAutoPowerOn: kind = ControllerRequestKind::AutoPowerOn, size = 308; break;
        case kClockGet: kind = ControllerRequestKind::ClockGet, size = 7; break;
        default: return -ENOTTY;
    }
    // Calls are counted per kind from 1. A fault with first 2 and last 3 fails only the second and
    // third requests of that kind. When several faults cover one call, the last in the list wins.
    int call = ++calls_[int(kind)];
    int result = 0;
    for (const auto &f : controller_.faults) {
        if (f.kind == kind && call >= f.first && call <= f.last) result = -f.error;
    }
    // The caller's record is logged before any answer is written into it. For ClockGet, the log
    // therefore shows what was sent, not the clock.
    if (shared_->requestCount < kMaxRequests) {
        auto &r = shared_->requests[shared_->requestCount];
        r.ns = MonotonicNs();
        r.kind = uint32_t(kind);
        r.result = result;
        r.size = uint32_t(size);
        memcpy(r.record, data, size);
        ++shared_->requestCount;
    }
    // Only a successful ClockGet writes back, copying controller_.clock's bytes over the caller's
    // 7-byte record.
    if (result == 0 && kind == ControllerRequestKind::ClockGet) {
        memcpy(data, controller_.clock.data(), controller_.clock.size());
    }
    return result;
}

void ControllerDevice::AddSerial(const char *bytes, size_t size) {
    if (shared_->chunkCount >= kMaxChunks) return;
    auto &c = shared_->chunks[shared_->chunkCount];
    c.ns = MonotonicNs();
    c.size = uint32_t(std::min(size, kChunkBytes));
    memcpy(c.bytes, bytes, c.size);
    ++shared_->chunkCount;
}

// ---- The device's file system: one file, "/tarqbios".
namespace {

// Returns the FUSE context's private data as the device; StartDevice hands this to StartFuseServer
// for it.
ControllerDevice *Device() { return static_cast<ControllerDevice *>(fuse_get_context()->private_data); }

bool IsDevice(const char *path) { return strcmp(path, "/tarqbios") == 0; }

// Paths other than the root and "/tarqbios" do not exist. The file reports mode 0600 and no size.
int FsGetattr(const char *path, struct stat *st, fuse_file_info *) {
    if (RootAttributes(path, st)) return 0;
    if (!IsDevice(path)) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
}

int FsOpen(const char *path, fuse_file_info *fi) {
    if (!IsDevice(path)) return -ENOENT;
    // A configured open error fails every open with that errno.
    if (Device()->OpenError() != 0) return -Device()->OpenError();
    // direct_io bypasses the kernel's page cache, so each access reaches these handlers.
    fi->direct_io = 1;
    return 0;
}

// Truncation is accepted and ignored, so an open with O_TRUNC succeeds.
int FsTruncate(const char *path, off_t, fuse_file_info *) { return IsDevice(path) ? 0 : -ENOENT; }

int FsIoctl(const char *path, unsigned int cmd, void *, fuse_file_info *, unsigned int, void *data) {
    if (!IsDevice(path)) return -ENOENT;
    // Unknown commands get -ENOTTY from Answer, as a driver would answer them.
    return Device()->Answer(cmd, data);
}

}  // namespace

void ControllerDevice::StartDevice() {
    static fuse_operations ops{};
    ops.init = UncachedInit;
    ops.getattr = FsGetattr;
    ops.open = FsOpen;
    ops.truncate = FsTruncate;
    ops.ioctl = FsIoctl;
    StartFuseServer(kMountPoint, ops, "controller", "tarqbios", this);
    // The bind needs an existing file at /dev/tarqbios as its target.
    WriteFile(kDevice, "", 0600);
    BindPath(std::string(kMountPoint) + "/tarqbios", kDevice, false);
}

// The line's far side is read as bytes arrive, so that their timing shows;
// the reader also holds the line's own side open, so the far side never sees
// a hang-up between two commands and the line keeps its settings.
void ControllerDevice::StartSerialLine() {
    // A new devpts instance, so the pseudo-terminal pair belongs to this sandbox.
    MakeDirs("/dev/pts");
    Check(mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") == 0,
          "mount /dev/pts");
    int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(master >= 0, "open /dev/pts/ptmx");
    char name[64];
    Check(grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0,
          "pseudo-terminal");
    int line = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(line >= 0, std::string("open ") + name);
    WriteFile(kSerialLine, "", 0600);
    BindPath(name, kSerialLine, false);
    int stop[2];
    Check(pipe2(stop, O_CLOEXEC) == 0, "serial line: pipe");
    pid_t reader = fork();
    Check(reader >= 0, "serial line: fork");
    if (reader == 0) {
        // The reader dies with its parent, so a failed test leaves no reader running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(stop[1]);
        char buf[kChunkBytes];
        for (;;) {
            pollfd p[2] = {{master, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) _exit(1);
            if (p[0].revents & POLLIN) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) AddSerial(buf, size_t(n));
            }
            // Stop closing the write end wakes poll on stop[0]. Bytes that were ready at the same
            // wake are read before the loop leaves.
            if (p[1].revents != 0) break;
        }
        // The body has ended: whatever it wrote is in the line's buffer.
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (;;) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            AddSerial(buf, size_t(n));
        }
        _exit(0);
    }
    // The parent keeps only the pipe's write end; the reader holds both sides of the line.
    close(stop[0]);
    close(master);
    close(line);
    reader_ = reader;
    stopFd_ = stop[1];
}

void ControllerDevice::Start() {
    if (controller_.device) StartDevice();
    if (controller_.serialLine) StartSerialLine();
}

void ControllerDevice::Stop() {
    // reader_ is -1 once stopped, so a second Stop returns here.
    if (reader_ < 0) return;
    close(stopFd_);
    stopFd_ = -1;
    // Retries waitpid on EINTR, so Stop returns only after the reader has drained the line and
    // exited, leaving State() complete.
    while (waitpid(reader_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reader_ = -1;
}

}  // namespace sim
