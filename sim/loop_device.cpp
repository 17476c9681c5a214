#include "loop_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox_util.h"

namespace sim {

const char *ExtTypeName(FsKind fs) {
    switch (fs) {
        case FsKind::Ext2: return "ext2";
        case FsKind::Ext3: return "ext3";
        case FsKind::Ext4: return "ext4";
        default: return "";
    }
}

LoopDevice::LoopDevice(unsigned long long sizeBytes, FsKind fs, const std::string &contents) {
    backing_ = memfd_create("sim-disk", MFD_CLOEXEC);
    Check(backing_ >= 0, "memfd_create");
    Check(ftruncate(backing_, off_t(sizeBytes)) == 0, "size the disk image");
    if (*ExtTypeName(fs) != '\0') {
        try {
            std::vector<std::string> argv = {"/usr/sbin/mke2fs", "-q", "-F", "-t", ExtTypeName(fs)};
            if (!contents.empty()) argv.insert(argv.end(), {"-d", contents});
            argv.push_back("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(backing_));
            RunProgram(argv);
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
