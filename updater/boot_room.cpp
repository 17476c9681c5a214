// The room on the boot partition that the install of the boot images takes,
// and that their way back takes after it, proven before the first change.
//
// For each file of the partition that the install writes or removes, let
// `next` be the blocks it will hold, `held` those that cutting it frees now
// (0 when it is absent), and `back` those that putting the old file back
// whole takes. A file the install removes has `next` 0; the partition's
// checksum file is made of lines of the patch's checksum file, whose size
// therefore bounds its new one. The install writes the rows it copies and,
// unless the update is small, the checksum file.
//
// The install cuts each file it copies over to nothing and lets the
// partition settle before the copy, so that a copy takes at most
// next - held blocks beyond what the file gave up, whatever journal commit
// an older kernel would not wait for. The way back grows exactly the files
// the install shrank, by back - held beyond what they held before the run,
// after what the run added is gone. So at every moment of the install, and
// of a restore after all or any part of it, the partition holds at most
//     need = sum of max(0, next - held) + sum of max(0, back - held)
// blocks more than before the run, and at least one (below). The second sum
// is nothing but the margins for an extent tree and an old file with holes,
// which comes back whole.
//
// `need` is proven with the file system's own allocator, not by a count: a
// new file takes it with fallocate and gives it back. Some file systems keep
// free blocks back from every writer, root included (ext4's reserved
// clusters, which statfs counts as free and an image builder may have
// filled): taking at least one block proves that the free count exceeds
// what is kept back, so that the blocks a cut frees come back one for one.
// A partition where the new images would fit but the old ones could not go
// back is refused all the same: the install changes nothing there.
//
// A file system that cannot allocate ahead (ext2) keeps nothing back from
// root, and there the blocks are counted exactly, a file's indirect blocks
// with its data, against the free count of statfs.
#include "boot_room.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "boot_record.h"
#include "report.h"

namespace bootimages {

namespace {

constexpr char kSourceFile[] = "updater";
// The file that takes the room for a moment where it cannot be made without
// a name: a name of no image, nor of what a restore leaves beside one.
constexpr char kProbeTemplate[] = UPDT_BOOT_MOUNT "/.room.XXXXXX";

// Block pointers in an ext2 inode before the indirect ones.
constexpr unsigned long long kDirectBlocks = 12;
// Extents that an ext4 inode holds itself; a file in more pieces needs
// blocks of an extent tree. Measured on a 1 kB-block ext4 whose free space
// lay in 3 kB pieces, files of 300 kB and 1 MB written there took 1 and 3
// such blocks, and a probe of 1 MB took 3 as well: what lies in pieces the
// probe mostly proves with its own tree. The margin counts one block more
// for every file of more than these blocks that the install or the way back
// writes. Where the free space is whole, as in the runs of the tests, no
// file written took any.
constexpr unsigned long long kInodeExtents = 4;
constexpr unsigned long long kExtentMargin = 1;

enum class Counting {
    Ahead,  // the file system allocates ahead: data and the extent margin
    Ext2,   // ext2's block map, exactly
    Other,  // another file system that cannot allocate ahead
};

unsigned long long DataBlocks(off_t bytes, unsigned long blockSize) {
    return bytes <= 0 ? 0 : (static_cast<unsigned long long>(bytes) + blockSize - 1) / blockSize;
}

unsigned long long Blocks(off_t bytes, unsigned long blockSize, Counting counting) {
    unsigned long long data = DataBlocks(bytes, blockSize);
    if (counting != Counting::Ahead) return MappedFileBlocks(bytes, blockSize, counting == Counting::Ext2);
    return data <= kInodeExtents ? data : data + kExtentMargin;
}

unsigned long long Beyond(unsigned long long blocks, unsigned long long held) { return blocks > held ? blocks - held : 0; }

// One file that the install changes, as it stands before the change.
struct Planned {
    off_t next = 0;          // bytes the install leaves in it
    bool present = false;    // a regular file stands there now
    off_t bytes = 0;         // its size now
    blkcnt_t allocated = 0;  // its 512-byte units now
};

std::map<std::string, Planned> Plan(const std::vector<InstallChange> &changes) {
    std::map<std::string, Planned> plan;
    for (const InstallChange &change : changes) {
        Planned &p = plan[change.name];
        p.next = std::max(p.next, change.bytes);
        struct stat st;
        std::string path = Join(kBootMount, change.name);
        if (Fits(path) && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            p.present = true;
            p.bytes = st.st_size;
            p.allocated = st.st_blocks;
        }
    }
    return plan;
}

// `need` above, in blocks of `blockSize`.
unsigned long long Need(const std::map<std::string, Planned> &plan, unsigned long blockSize, Counting counting) {
    unsigned long long need = 0;
    for (const auto &[name, p] : plan) {
        unsigned long long held = 0;
        unsigned long long back = 0;
        if (p.present) {
            // A cut frees the data and, on ext2, what maps them; an xattr
            // block stays, and so do the blocks of a tree counted only as
            // margin.
            unsigned long long data = DataBlocks(p.bytes, blockSize);
            unsigned long long mapped = counting == Counting::Ext2 ? Ext2FileBlocks(data, blockSize) : data;
            held = std::min(static_cast<unsigned long long>(p.allocated) * 512 / blockSize, mapped);
            back = Blocks(p.bytes, blockSize, counting);
        }
        need += Beyond(Blocks(p.next, blockSize, counting), held) + Beyond(back, held);
    }
    return std::max(need, 1ull);
}

bool OutOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// The bytes, up to `want`, that the allocator grants the probe, once it
// refused `want` at once: asked again in halves, down to one block.
unsigned long long Granted(int probe, unsigned long long want, unsigned long blockSize) {
    unsigned long long got = 0;
    unsigned long long step = want / 2 / blockSize * blockSize;
    while (step >= blockSize && got < want) {
        if (fallocate(probe, 0, off_t(got), off_t(step)) == 0) {
            got += step;
            step = std::min(step, want - got);
        } else if (OutOfRoom(errno)) {
            step = step / 2 / blockSize * blockSize;
        } else {
            break;
        }
    }
    return got;
}

// A new file of root's alone on the partition that has no name, so that a
// run ended at any moment leaves nothing behind that keeps the room; where
// the file system makes none such, one of a fresh name, removed at once.
int NewProbe() {
    int fd = open(kBootMount, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    std::string name = kProbeTemplate;
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && unlink(name.c_str()) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void LogUnmeasured(const char *what) {
    UPDT_LOG("fail to %s on [%s], errno = %d, %s", what, kBootMount, errno, strerror(errno));
}

}  // namespace

unsigned long long Ext2FileBlocks(unsigned long long dataBlocks, unsigned long blockSize) {
    const unsigned long long pointers = std::max(blockSize / 4, 1ul);
    const unsigned long long doubleSpan = pointers * pointers;
    unsigned long long n = dataBlocks;
    unsigned long long total = n;
    if (n <= kDirectBlocks) return total;
    n -= kDirectBlocks;
    total += 1;  // the single-indirect block
    if (n <= pointers) return total;
    n -= pointers;
    // The double-indirect block and the blocks of pointers under it.
    total += 1 + (std::min(n, doubleSpan) + pointers - 1) / pointers;
    if (n <= doubleSpan) return total;
    n -= doubleSpan;
    // The triple-indirect block, its second-level and its first-level blocks.
    return total + 1 + (n + doubleSpan - 1) / doubleSpan + (n + pointers - 1) / pointers;
}

unsigned long long MappedFileBlocks(off_t bytes, unsigned long blockSize, bool ext) {
    unsigned long long data = DataBlocks(bytes, blockSize);
    if (ext) return Ext2FileBlocks(data, blockSize);
    // Of a file system not known here: a block for every 256 data blocks
    // and three more, beyond what any block map of four-byte pointers in
    // blocks of 1 kB or more takes.
    return data <= 4 ? data : data + data / 256 + 3;
}

bool InstallFits(const std::vector<InstallChange> &changes) {
    FdCloser boot{open(kBootMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct statfs fs;
    // What earlier steps freed is counted once it is usable.
    if (boot.fd < 0 || syncfs(boot.fd) != 0 || fstatfs(boot.fd, &fs) != 0) {
        LogUnmeasured("measure the room");
        return false;
    }
    if (fs.f_frsize <= 0) {
        errno = EINVAL;
        LogUnmeasured("measure the room");
        return false;
    }
    const unsigned long blockSize = static_cast<unsigned long>(fs.f_frsize);
    const std::map<std::string, Planned> plan = Plan(changes);
    unsigned long long need = Need(plan, blockSize, Counting::Ahead) * blockSize;
    unsigned long long free = 0;

    FdCloser probe{NewProbe()};
    if (probe.fd < 0) {
        LogUnmeasured("make a file to measure the room");
        return false;
    }
    bool fits = false;
    if (fallocate(probe.fd, 0, 0, off_t(need)) == 0) {
        fits = true;
    } else if (errno == EOPNOTSUPP) {
        need = Need(plan, blockSize, fs.f_type == EXT2_SUPER_MAGIC ? Counting::Ext2 : Counting::Other) * blockSize;
        if (fstatfs(boot.fd, &fs) != 0) {
            LogUnmeasured("measure the room");
            return false;
        }
        free = static_cast<unsigned long long>(fs.f_bfree) * blockSize;
        fits = need <= free;
    } else if (OutOfRoom(errno)) {
        free = Granted(probe.fd, need, blockSize);
        fits = free >= need;
    } else {
        LogUnmeasured("measure the room");
        return false;
    }
    // The room comes back before anything else is written.
    if (ftruncate(probe.fd, 0) != 0 || probe.Close() != 0 || syncfs(boot.fd) != 0) {
        LogUnmeasured("give back the room measured");
        return false;
    }
    if (!fits) {
        UPDT_LOG("no room on [%s] for the new boot images and the old ones' way back: %llu bytes needed, %llu bytes free",
                 kBootMount, need, free);
    }
    return fits;
}

}  // namespace bootimages
