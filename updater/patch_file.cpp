// Files that the patch or a volume supplies. Anyone who could write the patch
// or the volume may have left a link, a FIFO, a device or a directory under a
// name the program reads or copies as root: a link would carry the access
// elsewhere, and a FIFO or a device would block the run for ever.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
constexpr char kRandomDevice[] = "/dev/urandom";
// Each try takes a fresh random name: two that are taken in a row already
// mean something other than chance.
constexpr int kAsideTries = 16;

// Anything under a volume or in "/tmp" may have been left there by someone
// else: a directory is only used as one of the program's own user that no
// one else may change.
bool IsOwnDirectory(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A name beside `name` that no one can have taken in advance: a user may
// plant any number of names, but cannot guess 64 random bits.
bool AsideName(int random, const char *name, std::string &aside) {
    unsigned char bytes[8];
    if (read(random, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return false;
    char hex[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    aside = std::string(name) + ".aside." + hex;
    return true;
}

// Moves `name` in `dirFd` to a free random name beside it, never over
// anything that stands there.
bool SetAside(int dirFd, const char *name) {
    int random = open(kRandomDevice, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (random < 0) return false;
    bool moved = false;
    std::string aside;
    for (int i = 0; i < kAsideTries && !moved && AsideName(random, name, aside); ++i) {
        int result = renameat2(dirFd, name, dirFd, aside.c_str(), RENAME_NOREPLACE);
        // A kernel or file system without the flag: look first, then move.
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            struct stat st;
            if (fstatat(dirFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
            } else {
                result = renameat(dirFd, name, dirFd, aside.c_str());
            }
        }
        if (result == 0) {
            UPDT_LOG("[%s] was set aside as [%s]", name, aside.c_str());
            moved = true;
        } else if (errno != EEXIST) {
            // Gone meanwhile is as good as moved.
            moved = errno == ENOENT;
            break;
        }
    }
    close(random);
    return moved;
}

}  // namespace

int UPDTNameClear(int dirFd, const char *name, int removeFiles) {
    struct stat st;
    if (name == nullptr) return 0;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 1 : 0;
    if (!S_ISDIR(st.st_mode) && (removeFiles != 0 || !S_ISREG(st.st_mode))) {
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT ? 1 : 0;
    }
    return SetAside(dirFd, name) ? 1 : 0;
}

int UPDTOwnDirectoryOpen(int parentFd, const char *name) {
    struct stat st;
    if (name == nullptr) return -1;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !IsOwnDirectory(st) &&
        UPDTNameClear(parentFd, name, 0) == 0) {
        return -1;
    }
    bool made = mkdirat(parentFd, name, 0755) == 0;
    if (!made && errno != EEXIST) return -1;
    int dir = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    // A new directory takes the process's umask; it must not let others in.
    if (made && fstat(dir, &st) == 0 && st.st_uid == geteuid()) fchmod(dir, 0755);
    if (fstat(dir, &st) != 0 || !IsOwnDirectory(st)) {
        close(dir);
        return -1;
    }
    return dir;
}
