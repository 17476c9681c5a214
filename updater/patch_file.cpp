// Files that the patch or a volume supplies. Anyone who could write the patch
// or the volume may have left a link, a FIFO, a device or a directory under a
// name the program reads or copies as root: a link would carry the access
// elsewhere, and a FIFO or a device would block the run for ever.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/fixed_name.h"
#include "report.h"
#include "updater.h"

int UPDTIsRegularFile(const char *path) {
    struct stat st;
    return path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int UPDTOpenRegularFile(const char *path, int flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK keeps the open itself from waiting on a FIFO's writer; the
    // file type is then checked on what was opened, not on the name, which
    // may have changed in between.
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags < 0 || fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

namespace {

constexpr char kSourceFile[] = "updater";

void LogAside(const char *name, const std::string &aside) {
    if (!aside.empty()) UPDT_LOG("[%s] was set aside as [%s]", name, aside.c_str());
}

}  // namespace

int UPDTNameClear(int dirFd, const char *name, int removeFiles) {
    if (name == nullptr) return 0;
    std::string aside;
    bool cleared = tarq::NameClear(dirFd, name, removeFiles != 0, aside);
    LogAside(name, aside);
    return cleared ? 1 : 0;
}

int UPDTOwnDirectoryOpen(int parentFd, const char *name) {
    if (name == nullptr) return -1;
    std::string aside;
    int dir = tarq::OwnDirectoryOpen(parentFd, name, aside);
    LogAside(name, aside);
    return dir;
}

int UPDTFixedFileCreate(const char *path, int flags, unsigned int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string aside;
    int fd = tarq::FixedFileCreate(path, flags, mode, aside);
    const char *slash = strrchr(path, '/');
    LogAside(slash != nullptr ? slash + 1 : path, aside);
    return fd;
}

int UPDTDirectorySync(const char *path) {
    int fd = path == nullptr ? -1 : open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int result = fd < 0 ? -1 : fsync(fd);
    if (fd >= 0 && close(fd) != 0) result = -1;
    if (result != 0) UPDT_LOG("fail to sync [%s], errno = %d, %s", path != nullptr ? path : "", errno, strerror(errno));
    return result;
}
