/*
 * Emulates the boot flash behind FUSE files "/mtd<n>", one per partition. A single anonymous
 * shared mapping holds the window table, the per-device data lengths, a text log, one lock byte
 * per erase block and the chip's bytes, so that changes made by any process sharing it after a
 * fork still show in State(). The FUSE callbacks turn a path into a device number and pass reads,
 * writes and ioctls to FlashDevice's methods. Each request method asks Fault for an injected error
 * first, then checks range and locks, changes the chip and logs a line. The MSys requests count as
 * device 0, and a format must come before a new division.
 */
#include "flash_device.h"

#include <errno.h>
#include <mtd/mtd-abi.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "flash_layout.h"
#include "fuse_server.h"
#include "sandbox_util.h"

namespace sim {

namespace {

// Bounds the fixed arrays in Shared; the constructor refuses layouts with more partitions.
constexpr size_t kMaxDevices = 16;
// Capacity of the request log; once a line no longer fits, it and all later lines are dropped
// whole.
constexpr size_t kLogBytes = 1 << 20;

// The request numbers and records as the appliance's driver defines them.
constexpr unsigned kMemGetInfo = 0x80204d01;
constexpr unsigned kMemErase = 0x40084d02;
constexpr unsigned kMemLock = 0x40084d05;
constexpr unsigned kMemUnlock = 0x40084d06;
// FsIoctl compares cmd against these six values exactly; any other request is answered with
// ENOTTY.
constexpr unsigned kPartitionSize = 0x40084d16;
constexpr unsigned kFisEntry = 0x401c4d17;

// Also the record for MEMLOCK and MEMUNLOCK; start and length are relative to the device's window,
// not the chip.
struct EraseRecord {
    uint32_t start;
    uint32_t length;
};
struct PartitionSizeRecord {
    uint32_t flashBase;
    uint32_t size;
};
// The name fills up to 16 bytes with no terminator required; RewriteFisEntry compares kNameSize
// bytes of it as they are.
struct FisEntryRecord {
    char name[16];
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
};
// Each record is copied byte for byte out of the ioctl's buffer, so these sizes must equal the
// driver's layouts.
static_assert(sizeof(EraseRecord) == 8 && sizeof(PartitionSizeRecord) == 8 && sizeof(FisEntryRecord) == 28);
static_assert(sizeof(mtd_info_user) == 32);

// Lower case and unpadded, so a zero start logs as "0x0" and a half-megabyte length as "0x80000".
std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Only Lock builds its log line through this table; the other methods spell their request names
// inline.
const char *OpName(FlashOp op) {
    switch (op) {
        case FlashOp::Erase: return "MEMERASE";
        case FlashOp::Lock: return "MEMLOCK";
        case FlashOp::Unlock: return "MEMUNLOCK";
        case FlashOp::Resize: return "PARTITION_SIZE";
        case FlashOp::FisEntry: return "FIS_ENTRY";
        case FlashOp::Write: return "write";
        case FlashOp::GetInfo: return "MEMGETINFO";
        case FlashOp::MSysInfo: return "MSYS_PARTITION_INFO";
        case FlashOp::MSysFormat: return "MSYS_FORMAT";
        case FlashOp::MSysPartition: return "MSYS_PARTITION";
    }
    return "?";
}

}  // namespace

// Placed at the start of the mapping, with the lock bytes and then the chip bytes after it. It
// uses fixed arrays and no heap pointers, because every process sharing the mapping reads it.
struct FlashDevice::Shared {
    struct Window {
        uint32_t offset;
        uint32_t size;
    } windows[kMaxDevices];
    uint32_t dataLengths[kMaxDevices];
    // An MSys flash between a format and its new division.
    bool undivided;
    size_t logUsed;
    char log[kLogBytes];
};

// Rejects empty or oversized layouts and a zero erase size before any division by eraseSize. MSys
// layouts must have exactly kMSysDevices partitions, because the MSys requests index that many
// windows.
FlashDevice::FlashDevice(const Flash &flash) : flash_(flash) {
    if (flash_.partitions.empty() || flash_.partitions.size() > kMaxDevices || flash_.eraseSize == 0) {
        throw std::runtime_error("flash: 1 to 16 partitions and an erase size are needed");
    }
    if (flash_.kind == FlashKind::MSys && flash_.partitions.size() != kMSysDevices) {
        throw std::runtime_error("flash: an MSys flash has eight partitions");
    }
    chipSize_ = flash::ChipSize(flash_);
    // Rounded up: a chip of 0x5a8000 bytes with 0x10000-byte blocks has 91 lock bytes, the last
    // for a partial block.
    blocks_ = (size_t(chipSize_) + flash_.eraseSize - 1) / flash_.eraseSize;
    mappedSize_ = sizeof(Shared) + blocks_ + chipSize_;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void *map = mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error(std::string("flash: mmap: ") + strerror(errno));
    // Value-initialised, so logUsed starts at 0, undivided at false, and unused windows at offset
    // 0 and size 0.
    shared_ = new (map) Shared{};
    locked_ = static_cast<unsigned char *>(map) + sizeof(Shared);
    chip_ = locked_ + blocks_;
    memset(locked_, flash_.locked ? 1 : 0, blocks_);
    std::string image = FlashChipImage(flash_);
    memcpy(chip_, image.data(), chipSize_);
    for (size_t n = 0; n < flash_.partitions.size(); ++n) {
        uint32_t offset = flash::PartitionOffset(flash_, n);
        // A partition starting beyond an explicit chipSize gets an empty window. Its reads return
        // 0 bytes and its writes fail with ENOSPC.
        uint32_t size = offset < chipSize_ ? std::min(flash_.partitions[n].size, chipSize_ - offset) : 0;
        shared_->windows[n] = {offset, size};
        shared_->dataLengths[n] = flash_.partitions[n].dataLength;
    }
}

// chip_ and shared_ point into this mapping, so State() must be taken before the device is
// destroyed.
FlashDevice::~FlashDevice() {
    if (shared_ != nullptr) munmap(shared_, mappedSize_);
}

// Splits the log at newlines. The final newline leaves no empty last entry, because the loop ends
// when start reaches the log's size.
FlashState FlashDevice::State() const {
    FlashState state;
    state.chip.assign(reinterpret_cast<const char *>(chip_), chipSize_);
    for (size_t n = 0; n < flash_.partitions.size(); ++n) {
        state.windows.push_back({shared_->windows[n].offset, shared_->windows[n].size});
        state.dataLengths.push_back(shared_->dataLengths[n]);
    }
    std::string log(shared_->log, std::min(shared_->logUsed, kLogBytes));
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        state.requests.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return state;
}

// A line that would overflow the log is dropped rather than cut, so every line State() returns is
// complete.
void FlashDevice::Log(const std::string &line) {
    std::string text = line + "\n";
    if (shared_->logUsed + text.size() > kLogBytes) return;
    memcpy(shared_->log + shared_->logUsed, text.data(), text.size());
    shared_->logUsed += text.size();
}

// Counts every call per pair of device and request, including calls later refused for their range,
// and the first matching fault wins. With {1, Write, 1, 3, EIO}, writes one to three on mtd1
// return -EIO and the fourth goes through. A fault for device -1 matches on each device's own
// count.
int FlashDevice::Fault(int device, FlashOp op) {
    int call = ++calls_[{device, op}];
    for (const auto &f : flash_.faults) {
        if ((f.device == -1 || f.device == device) && f.op == op && call >= f.first && call <= f.last) {
            return -f.error;
        }
    }
    return 0;
}

// There is no bounds check here; callers pass a number from DeviceOf, or 0 for the MSys requests.
uint32_t FlashDevice::WindowSize(int device) const { return shared_->windows[device].size; }

// Start and length must both be whole erase blocks; the end is computed in 64 bits so a huge
// length cannot wrap. With 0x10000-byte blocks, a start of 0x8000 fails, and a zero length passes.
bool FlashDevice::RangeInWindow(int device, uint32_t start, uint32_t length) const {
    uint64_t end = uint64_t(start) + length;
    return start % flash_.eraseSize == 0 && length % flash_.eraseSize == 0 && end <= WindowSize(device);
}

// Takes a chip offset, not a window offset. Offset 0x40000 with length 0x20000 checks blocks 4 and
// 5; blocks past blocks_ are not looked at.
bool FlashDevice::AnyLocked(uint32_t chipOffset, uint32_t length) const {
    if (length == 0) return false;
    size_t first = chipOffset / flash_.eraseSize;
    size_t last = (uint64_t(chipOffset) + length - 1) / flash_.eraseSize;
    for (size_t b = first; b <= last && b < blocks_; ++b) {
        if (locked_[b]) return true;
    }
    return false;
}

// Asking for the geometry changes nothing, and every erase and lock asks
// first: only a failed request goes to the log, so that the log stays the
// list of what was done to the flash.
int FlashDevice::GetInfo(int device, void *out) {
    int result = Fault(device, FlashOp::GetInfo);
    if (result != 0) {
        Log("mtd" + std::to_string(device) + " MEMGETINFO = " + std::to_string(result));
        return result;
    }
    // The size is the window's current size, so it follows a PARTITION_SIZE request. writesize 1
    // tells the caller that any byte can be written.
    mtd_info_user info{};
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    info.size = WindowSize(device);
    info.erasesize = flash_.eraseSize;
    info.writesize = 1;
    memcpy(out, &info, sizeof info);
    return 0;
}

int FlashDevice::Erase(int device, uint32_t start, uint32_t length) {
    // The order is fault, then alignment (EINVAL), then locks (EROFS). Every outcome is logged,
    // successes included; an erase sets the bytes to 0xff.
    int result = Fault(device, FlashOp::Erase);
    uint32_t at = shared_->windows[device].offset + start;
    if (result == 0 && !RangeInWindow(device, start, length)) result = -EINVAL;
    if (result == 0 && AnyLocked(at, length)) result = -EROFS;
    if (result == 0) memset(chip_ + at, 0xff, length);
    Log("mtd" + std::to_string(device) + " MEMERASE " + Hex(start) + " " + Hex(length) + " = " +
        std::to_string(result));
    return result;
}

int FlashDevice::Lock(int device, uint32_t start, uint32_t length, bool lock) {
    FlashOp op = lock ? FlashOp::Lock : FlashOp::Unlock;
    int result = Fault(device, op);
    uint32_t at = shared_->windows[device].offset + start;
    // As the MTD layer has it: any range inside the device, acting on every
    // block it touches.
    if (result == 0 && uint64_t(start) + length > WindowSize(device)) result = -EINVAL;
    // A zero length changes nothing, yet still succeeds and is logged.
    if (result == 0 && length > 0) {
        size_t first = at / flash_.eraseSize;
        size_t last = (uint64_t(at) + length - 1) / flash_.eraseSize;
        memset(locked_ + first, lock ? 1 : 0, last - first + 1);
    }
    Log("mtd" + std::to_string(device) + " " + OpName(op) + " " + Hex(start) + " " + Hex(length) + " = " +
        std::to_string(result));
    return result;
}

int FlashDevice::Resize(int device, uint32_t flashBase, uint32_t size) {
    int result = Fault(device, FlashOp::Resize);
    // flashBase is absolute: with base 0x50000000, a flashBase of 0x50240000 gives chip offset
    // 0x240000. A base below the chip's wraps here, but the first test refuses it before the
    // wrapped value is used.
    uint64_t offset = uint64_t(flashBase) - flash_.baseAddress;
    // A window starts on an erase block; its end is the driver's business, as
    // an erase past a partial last block is refused anyway.
    if (result == 0 && (flashBase < flash_.baseAddress || offset % flash_.eraseSize != 0 || size == 0 ||
                        offset + size > chipSize_)) {
        result = -EINVAL;
    }
    // Only the window moves; the lock bytes, the chip and the FIS directory are left as they were.
    if (result == 0) shared_->windows[device] = {uint32_t(offset), size};
    Log("mtd" + std::to_string(device) + " PARTITION_SIZE " + Hex(flashBase) + " " + Hex(size) + " = " +
        std::to_string(result));
    return result;
}

// The driver finds the entry by its whole name and rewrites it in place, as
// RedBoot's own "fis" commands would; the directory partition is the one the
// layout names, wherever the request is sent.
int FlashDevice::RewriteFisEntry(int device, const void *data) {
    // The record is copied first so that its name can be logged even when a fault or a missing
    // directory refuses the request.
    FisEntryRecord request;
    memcpy(&request, data, sizeof request);
    std::string name(request.name, strnlen(request.name, sizeof request.name));
    int result = Fault(device, FlashOp::FisEntry);
    int dir = flash::DirectoryDevice(flash_);
    if (result == 0 && dir < 0) result = -ENODEV;
    if (result == 0) {
        result = -ENOENT;
        // The directory's current window is searched, so a directory whose window has been resized
        // is read at its new place.
        const auto &w = shared_->windows[dir];
        for (size_t at = w.offset; at + flash::kEntrySize <= size_t(w.offset) + w.size; at += flash::kEntrySize) {
            if (chip_[at] == 0xff) break;
            // All kNameSize bytes must match, including the zero padding FlashChipImage writes
            // after a short name. The memory base and the entry point are kept as they were.
            if (memcmp(chip_ + at, request.name, flash::kNameSize) != 0) continue;
            memcpy(chip_ + at + flash::kFlashBaseAt, &request.flashBase, 4);
            memcpy(chip_ + at + flash::kSizeAt, &request.size, 4);
            memcpy(chip_ + at + flash::kDataLengthAt, &request.dataLength, 4);
            result = 0;
            break;
        }
    }
    Log("mtd" + std::to_string(device) + " FIS_ENTRY " + name + " " + Hex(request.flashBase) + " " +
        Hex(request.size) + " " + Hex(request.dataLength) + " = " + std::to_string(result));
    return result;
}

// At or past the window's end a read returns 0, the end of the file; near the end it is cut short.
// Reads are neither faulted nor logged.
long FlashDevice::Read(int device, char *buf, size_t size, uint64_t offset) {
    uint32_t windowSize = WindowSize(device);
    if (offset >= windowSize) return 0;
    size_t n = std::min<uint64_t>(size, windowSize - offset);
    memcpy(buf, chip_ + shared_->windows[device].offset + offset, n);
    // Each corruption counts only the reads that include its byte. With {1, 0x100, 2, 2}, the
    // second such read on mtd1 returns byte 0x100 inverted, while the chip keeps the true value.
    for (size_t c = 0; c < flash_.corruptions.size(); ++c) {
        const FlashCorruption &k = flash_.corruptions[c];
        if (k.device != device || k.offset < offset || k.offset >= offset + n) continue;
        int read = ++coveringReads_[c];
        if (read >= k.first && read <= k.last) buf[k.offset - offset] = char(~buf[k.offset - offset]);
    }
    return long(n);
}

// NOR: a write only clears bits; setting them back takes an erase. An MSys
// flash's driver rewrites in place and remembers how far the data reaches.
long FlashDevice::Write(int device, const char *buf, size_t size, uint64_t offset) {
    uint32_t windowSize = WindowSize(device);
    long result = Fault(device, FlashOp::Write);
    // The count is cut at the window's end. An offset at or past the end leaves n at 0, which
    // becomes ENOSPC.
    size_t n = offset < windowSize ? std::min<uint64_t>(size, windowSize - offset) : 0;
    uint32_t at = shared_->windows[device].offset + uint32_t(offset);
    if (result == 0 && n == 0) result = -ENOSPC;
    if (result == 0 && AnyLocked(at, uint32_t(n))) result = -EROFS;
    if (result == 0 && flash_.kind == FlashKind::MSys) {
        memcpy(chip_ + at, buf, n);
        // The data length only grows: 0x1000 bytes written at 0x2000 makes it at least 0x3000.
        shared_->dataLengths[device] = std::max<uint32_t>(shared_->dataLengths[device], uint32_t(offset + n));
        result = long(n);
    } else if (result == 0) {
        // In blocks of a fixed length through a local copy, so that the
        // compiler sees neither an unknown count nor two buffers that might
        // overlap and vectorizes the AND at -O2; a byte loop over the member
        // was a tenth of a write's time. The rest goes byte by byte.
        constexpr size_t kBlock = 64;
        unsigned char *to = chip_ + at;
        size_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            unsigned char block[kBlock];
            memcpy(block, buf + i, kBlock);
            for (size_t k = 0; k < kBlock; ++k) block[k] &= to[i + k];
            memcpy(to + i, block, kBlock);
        }
        // An AND keeps only bits set in both. Writing 0xf0 over 0x3c stores 0x30, while over
        // erased 0xff it stores 0xf0 exactly. A short write returns n, yet the log shows the size
        // that was asked for.
        for (; i < n; ++i) to[i] &= static_cast<unsigned char>(buf[i]);
        result = long(n);
    }
    Log("mtd" + std::to_string(device) + " write " + Hex(uint32_t(offset)) + " " + std::to_string(size) + " = " +
        std::to_string(result));
    return result;
}

// The caller's buffer receives kMSysDevices pairs of window size and data length, in device order;
// after a format, every value is 0.
int FlashDevice::MSysInfo(void *out) {
    int result = Fault(0, FlashOp::MSysInfo);
    if (result == 0) {
        uint32_t info[2 * kMSysDevices] = {};
        for (size_t n = 0; n < kMSysDevices; ++n) {
            info[2 * n] = shared_->windows[n].size;
            info[2 * n + 1] = shared_->dataLengths[n];
        }
        memcpy(out, info, sizeof info);
    }
    Log("mtd0 MSYS_PARTITION_INFO = " + std::to_string(result));
    return result;
}

// The whole chip is emptied and left without partitions until it is
// divided again.
int FlashDevice::MSysFormat(uint64_t blocks) {
    int result = Fault(0, FlashOp::MSysFormat);
    // The block count must equal the chip's whole blocks exactly: 967 for MSysFlash, whose chip is
    // 967 × 16384 bytes.
    if (result == 0 && blocks != chipSize_ / flash_.eraseSize) result = -EINVAL;
    if (result == 0) {
        // The whole chip is set to 0xff, whatever the lock bytes hold.
        memset(chip_, 0xff, chipSize_);
        for (size_t n = 0; n < kMSysDevices; ++n) {
            shared_->windows[n] = {0, 0};
            shared_->dataLengths[n] = 0;
        }
        shared_->undivided = true;
    }
    Log("mtd0 MSYS_FORMAT " + std::to_string(blocks) + " = " + std::to_string(result));
    return result;
}

// counts gives the blocks of each device in order. The log line carries them even when the request
// is refused.
int FlashDevice::MSysPartition(const uint32_t *counts) {
    int result = Fault(0, FlashOp::MSysPartition);
    uint64_t total = 0;
    std::string line = "mtd0 MSYS_PARTITION";
    for (size_t n = 0; n < kMSysDevices; ++n) {
        total += counts[n];
        line += " " + std::to_string(counts[n]);
    }
    // The driver divides only a freshly formatted flash.
    if (result == 0 && !shared_->undivided) result = -EBUSY;
    // The total is summed in 64 bits. MSysFlash's own counts add up to all 967 blocks, so one
    // block more fails with ENOSPC.
    if (result == 0 && total * flash_.eraseSize > chipSize_) result = -ENOSPC;
    if (result == 0) {
        uint32_t offset = 0;
        for (size_t n = 0; n < kMSysDevices; ++n) {
            // Windows are laid back to back from chip offset 0. The data lengths stay at the zero
            // the format left.
            uint32_t size = counts[n] * flash_.eraseSize;
            shared_->windows[n] = {offset, size};
            offset += size;
        }
        shared_->undivided = false;
    }
    Log(line + " = " + std::to_string(result));
    return result;
}

// ---- The file system: "/mtd<n>" for every device.
namespace {

// The context's private data is taken to be this FlashDevice; Start passes `this` to
// StartFuseServer.
FlashDevice *Device() { return static_cast<FlashDevice *>(fuse_get_context()->private_data); }

// sscanf returns 1 only when nothing follows the digits, because a trailing character fills `rest`
// and makes the count 2. So "/mtd3" gives 3, while "/mtd3x" gives -1, as does a number at or past
// DeviceCount().
int DeviceOf(const char *path) {
    int n = -1;
    char rest = 0;
    // NOLINTNEXTLINE(cert-err34-c): the names are the file system's own, /mtd0 to /mtd5; the range test follows
    if (sscanf(path, "/mtd%d%c", &n, &rest) != 1 || n < 0 || n >= Device()->DeviceCount()) return -1;
    return n;
}

int FsGetattr(const char *path, struct stat *st, fuse_file_info *) {
    if (RootAttributes(path, st)) return 0;
    int device = DeviceOf(path);
    if (device < 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    // The file's length is the window's current size, so a PARTITION_SIZE request changes what
    // stat reports.
    st->st_size = Device()->WindowSize(device);
    return 0;
}

// Only the root is listed: ".", "..", then one entry for each device.
int FsReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (int n = 0; n < Device()->DeviceCount(); ++n) {
        fill(buf, ("mtd" + std::to_string(n)).c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    }
    return 0;
}

int FsOpen(const char *path, fuse_file_info *fi) {
    if (DeviceOf(path) < 0) return -ENOENT;
    // With direct I/O, each read and write reaches Read and Write with the caller's own offsets
    // and sizes, not through the page cache. Without it, a stale cached copy could hide an erase
    // or a refused write.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

// A character device has no length to cut: "dd of=" opens with O_TRUNC.
int FsTruncate(const char *path, off_t, fuse_file_info *) { return DeviceOf(path) < 0 ? -ENOENT : 0; }

int FsRead(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *) {
    int device = DeviceOf(path);
    // A negative offset or an unknown path is refused before the offset is converted to unsigned.
    if (device < 0 || offset < 0) return -EINVAL;
    return int(Device()->Read(device, buf, size, uint64_t(offset)));
}

int FsWrite(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *) {
    int device = DeviceOf(path);
    if (device < 0 || offset < 0) return -EINVAL;
    return int(Device()->Write(device, buf, size, uint64_t(offset)));
}

// Records are copied out of `data` before use. MEMGETINFO instead writes its answer into `data`.
int FsIoctl(const char *path, unsigned int cmd, void *, fuse_file_info *, unsigned int, void *data) {
    int device = DeviceOf(path);
    if (device < 0) return -ENOENT;
    FlashDevice *flash = Device();
    EraseRecord range{};
    PartitionSizeRecord resize{};
    switch (cmd) {
        case kMemGetInfo:
            return flash->GetInfo(device, data);
        case kMemErase:
            memcpy(&range, data, sizeof range);
            return flash->Erase(device, range.start, range.length);
        case kMemLock:
        case kMemUnlock:
            memcpy(&range, data, sizeof range);
            return flash->Lock(device, range.start, range.length, cmd == kMemLock);
        case kPartitionSize:
            memcpy(&resize, data, sizeof resize);
            return flash->Resize(device, resize.flashBase, resize.size);
        case kFisEntry:
            return flash->RewriteFisEntry(device, data);
        default:
            // Unknown requests fail as they would on a driver without them, with ENOTTY.
            return -ENOTTY;
    }
}

}  // namespace

void FlashDevice::Start(const std::string &mountPoint) {
    // The table is static, shared by every FlashDevice in the process and refilled on each Start;
    // the device itself is told apart by the pointer passed along.
    static fuse_operations ops{};
    ops.init = UncachedInit;
    ops.getattr = FsGetattr;
    ops.readdir = FsReaddir;
    ops.open = FsOpen;
    ops.truncate = FsTruncate;
    ops.read = FsRead;
    ops.write = FsWrite;
    ops.ioctl = FsIoctl;
    StartFuseServer(mountPoint, ops, "flash", "mtd", this);
}

}  // namespace sim
