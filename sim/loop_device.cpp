/*
 * Builds the simulated disks. Each disk is an anonymous memory file of the requested size,
 * optionally formatted by running mke2fs on its /proc descriptor path, optionally padded with
 * filler so an exact number of blocks stays free, and then bound to a free loop device found
 * through /dev/loop-control. Superblock figures are read back by parsing dumpe2fs output.
 */
#include "loop_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox_util.h"

namespace sim {

namespace {

void MakeExt(FsKind fs, const std::string &image, const std::string &contents) {
    std::vector<std::string> argv = {"/usr/sbin/mke2fs", "-q", "-F", "-t", ExtTypeName(fs)};
    if (!contents.empty()) argv.insert(argv.end(), {"-d", contents});
    argv.push_back(image);
    RunProgram(argv);
}

// A number of the superblock of the file system in `image`, as dumpe2fs
// names it ("Free blocks").
unsigned long long SuperblockNumber(const std::string &image, const std::string &name) {
    // The leading newline lets a field on dumpe2fs's first line match the same "\nname:" pattern
    // as the others.
    std::string text = "\n" + RunCapture({"/usr/sbin/dumpe2fs", "-h", image}, "/");
    size_t at = text.find("\n" + name + ":");
    Check(at != std::string::npos, "dumpe2fs shows no " + name);
    // The match starts at its newline, so skipping name.size()+2 passes the newline, the name and
    // the colon; strtoull then skips the spaces before the digits.
    const char *digits = text.c_str() + at + name.size() + 2;
    char *end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(digits, &end, 10);
    Check(errno == 0 && end != digits, "dumpe2fs shows no number for " + name);
    return number;
}

// Makes the file system with `contents` and with filler beside them that
// leaves `freeBytes` free: one large file first, less what may map its
// blocks, then as many small ones, which need no block map, as the blocks
// left over take.
void MakeExtLeaving(FsKind fs, const std::string &image, const std::string &contents,
                    unsigned long long freeBytes) {
    // This first build holds only the contents and yields the block size and the free-block count
    // to plan with.
    MakeExt(fs, image, contents);
    const unsigned long long block = SuperblockNumber(image, "Block size");
    // errno is set before each Check so that a failure carries a reason.
    errno = EINVAL;
    Check(freeBytes % block == 0, "free room of whole blocks");
    const unsigned long long want = freeBytes / block;
    const unsigned long long pointers = block / 4;
    unsigned long long free = SuperblockNumber(image, "Free blocks");
    errno = ENOSPC;
    Check(free >= want + 16, "room for the filler");
    // Each block/4 data blocks of one large file may need an extra mapping block, so the filler
    // gets pointers/(pointers+1) of the room beyond the 16 blocks held back. For example, with
    // 4096-byte blocks (1024 pointers), 10000 free and 1000 wanted: (10000-1000-16)*1024/1025 =
    // 8975 blocks.
    const unsigned long long filler = (free - want - 16) * pointers / (pointers + 1);
    WriteFile(contents + "/filler", std::string(filler * block, 'f'));
    MakeExt(fs, image, contents);
    free = SuperblockNumber(image, "Free blocks");
    Check(free >= want, "room left beside the filler");
    // Pads the remaining gap in files of at most 12 blocks each, so a gap of 30 gives files of 12,
    // 12 and 6 blocks.
    for (unsigned long long left = free - want, n = 0; left > 0; ++n) {
        const unsigned long long blocks = std::min(left, 12ull);
        WriteFile(contents + "/pad." + std::to_string(n), std::string(blocks * block, 'p'));
        left -= blocks;
    }
    MakeExt(fs, image, contents);
    Check(SuperblockNumber(image, "Free blocks") == want, "exactly the free room asked for");
}

}  // namespace

const char *ExtTypeName(FsKind fs) {
    switch (fs) {
        case FsKind::Ext2: return "ext2";
        case FsKind::Ext3: return "ext3";
        case FsKind::Ext4: return "ext4";
        default: return "";
    }
}

LoopDevice::LoopDevice(unsigned long long sizeBytes, FsKind fs, const std::string &contents,
                       std::optional<unsigned long long> freeBytes) {
    backing_ = memfd_create("sim-disk", MFD_CLOEXEC);
    Check(backing_ >= 0, "memfd_create");
    Check(ftruncate(backing_, off_t(sizeBytes)) == 0, "size the disk image");
    // Kinds without an ext name get no file system, so the disk stays all zeros from ftruncate.
    if (*ExtTypeName(fs) != '\0') {
        try {
            // The /proc path lets the external programs open the memory file by name.
            std::string image = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(backing_);
            if (freeBytes && !contents.empty()) {
                MakeExtLeaving(fs, image, contents, *freeBytes);
            } else {
                MakeExt(fs, image, contents);
            }
        } catch (...) {
            close(backing_);
            throw;
        }
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    Check(control >= 0, "open /dev/loop-control");
    // Another process may take the free device between asking and
    // attaching; ask again then.
    for (int attempt = 0; attempt < 64 && device_ < 0; ++attempt) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        std::string node = "/dev/loop" + std::to_string(number);
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        // A device that cannot be opened still uses up one of the 64 attempts.
        if (fd < 0) continue;
        loop_config config{};
        config.fd = unsigned(backing_);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            struct stat st;
            fstat(fd, &st);
            rdev_ = st.st_rdev;
            device_ = fd;
        } else {
            close(fd);
        }
    }
    // Saved before close can overwrite it, so the thrown error reports the last failed open or
    // ioctl.
    int saved = errno;
    close(control);
    if (device_ < 0) {
        close(backing_);
        errno = saved;
        Check(false, "attach a loop device");
    }
}

LoopDevice::~LoopDevice() {
    if (device_ >= 0) close(device_);
    if (backing_ >= 0) close(backing_);
}

}  // namespace sim
