#include "internal/fixed_name.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "internal/guard.h"

namespace tarq {

namespace {

constexpr char kRandomDevice[] = "/dev/urandom";
// Each try takes a fresh random name: two that are taken in a row already
// mean something other than chance.
constexpr int kNameTries = 16;
// Moves into place: each try past the first means someone put something at
// the name again between clearing it and the move, on a kernel that cannot
// exchange the two in one step.
constexpr int kPlaceTries = 16;

// A name beside `name` that no one can have taken in advance: a user may
// plant any number of names, but cannot guess 64 random bits.
bool RandomName(int random, const char *name, const char *tag, std::string &out) {
    unsigned char bytes[8];
    if (read(random, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return false;
    char hex[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    out = std::string(name) + tag + hex;
    return true;
}

// Runs `make` on fresh random names beside `name` until one was free: `make`
// returns 0 or a descriptor when it made the entry, -1 with errno otherwise.
template <typename Make>
int MakeFresh(const char *name, const char *tag, std::string &fresh, Make make) {
    UniqueFd random(open(kRandomDevice, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!random) return -1;
    for (int i = 0; i < kNameTries; ++i) {
        if (!RandomName(random.get(), name, tag, fresh)) return -1;
        int result = make(fresh.c_str());
        if (result >= 0 || errno != EEXIST) return result;
    }
    return -1;
}

bool NoExchange(int error) { return error == EINVAL || error == ENOSYS; }

// A rename that cannot take the place of what stands at the target.
bool TargetInTheWay(int error) { return error == EISDIR || error == ENOTDIR || error == ENOTEMPTY || error == EEXIST; }

// After an exchange the name's former entry stands at `fresh`: it is removed,
// or set aside when it may hold somebody's data, as NameClear decides.
// Should that fail, it stays under the fresh name, which no one else knows
// either.
void Discard(int dirFd, const char *fresh, const char *name, bool removeFiles, std::string &aside) {
    struct stat st;
    if (fstatat(dirFd, fresh, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode) && (removeFiles || !S_ISREG(st.st_mode))) {
        unlinkat(dirFd, fresh, 0);
    } else {
        NameSetAside(dirFd, fresh, name, aside);
    }
}

// Moves into place without exchanging: the name is cleared, and a plain
// rename then replaces in one step a file or a link that someone put there
// again meanwhile; anything else in the way is cleared, and the move tried
// again. A file is replaced only when it would have been removed: a
// directory renamed over one fails instead. A directory moved over an empty
// directory replaces it, which loses nothing.
int PlaceByRename(int dirFd, const char *fresh, const char *name, bool removeFiles, std::string &aside) {
    for (int i = 0; i < kPlaceTries; ++i) {
        std::string cleared;
        if (!NameClear(dirFd, name, removeFiles, cleared)) return -1;
        if (!cleared.empty()) aside = cleared;
        if (renameat(dirFd, fresh, dirFd, name) == 0) return 0;
        if (!TargetInTheWay(errno)) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool IsOwnDirectory(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsOwnEntry(const struct stat &st) {
    return st.st_uid == geteuid() && (!S_ISREG(st.st_mode) || st.st_nlink == 1);
}

bool OthersMayWrite(const struct stat &dir) {
    return dir.st_uid != geteuid() || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int ParentOpen(const char *path, const char **name) {
    const char *slash = strrchr(path, '/');
    *name = slash == nullptr ? path : slash + 1;
    if ((*name)[0] == '\0') {
        errno = EISDIR;
        return -1;
    }
    const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, size_t(slash - path));
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool InSharedDirectory(const char *path) {
    const char *name;
    UniqueFd dir(ParentOpen(path, &name));
    struct stat st;
    return dir && fstat(dir.get(), &st) == 0 && OthersMayWrite(st);
}

bool NameSetAside(int dirFd, const char *from, const char *name, std::string &aside) {
    aside.clear();
    std::string target;
    int result = MakeFresh(name, ".aside.", target, [&](const char *candidate) {
        int moved = renameat2(dirFd, from, dirFd, candidate, RENAME_NOREPLACE);
        // A kernel or file system without the flag: look first, then move.
        if (moved != 0 && NoExchange(errno)) {
            struct stat st;
            if (fstatat(dirFd, candidate, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
                return -1;
            }
            moved = renameat(dirFd, from, dirFd, candidate);
        }
        return moved;
    });
    if (result == 0) {
        aside = target;
        return true;
    }
    // Gone meanwhile is as good as moved.
    return errno == ENOENT;
}

bool NameClear(int dirFd, const char *name, bool removeFiles, std::string &aside) {
    aside.clear();
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) && (removeFiles || !S_ISREG(st.st_mode))) {
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    }
    return NameSetAside(dirFd, name, name, aside);
}

int NamePlace(int dirFd, const char *fresh, const char *name, bool removeFiles, std::string &aside) {
    aside.clear();
    for (int i = 0; i < kPlaceTries; ++i) {
        if (renameat2(dirFd, fresh, dirFd, name, RENAME_EXCHANGE) == 0) {
            Discard(dirFd, fresh, name, removeFiles, aside);
            return 0;
        }
        if (NoExchange(errno)) return PlaceByRename(dirFd, fresh, name, removeFiles, aside);
        if (errno != ENOENT) return -1;
        // Nothing stood at the name, or `fresh` is gone. Whatever takes the
        // name from here on is exchanged on the next try.
        if (renameat2(dirFd, fresh, dirFd, name, RENAME_NOREPLACE) == 0) return 0;
        if (NoExchange(errno)) return PlaceByRename(dirFd, fresh, name, removeFiles, aside);
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int FreshFileOpen(int dirFd, const char *name, int flags, mode_t mode, std::string &fresh) {
    return MakeFresh(name, ".new.", fresh, [&](const char *candidate) {
        return openat(dirFd, candidate, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    });
}

int FixedFileCreate(int dirFd, const char *name, int flags, mode_t mode, std::string &aside) {
    std::string fresh;
    UniqueFd file(FreshFileOpen(dirFd, name, flags, mode, fresh));
    if (!file) return -1;
    if (NamePlace(dirFd, fresh.c_str(), name, true, aside) != 0) {
        const int error = errno;
        unlinkat(dirFd, fresh.c_str(), 0);
        errno = error;
        return -1;
    }
    return file.release();
}

int FixedFileCreate(const char *path, int flags, mode_t mode, std::string &aside) {
    const char *name;
    UniqueFd dir(ParentOpen(path, &name));
    if (!dir) return -1;
    return FixedFileCreate(dir.get(), name, flags, mode, aside);
}

int OwnDirectoryOpen(int dirFd, const char *name, std::string &aside) {
    aside.clear();
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnDirectory(st)) {
        UniqueFd dir(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The name may have changed since it was looked at: only what was
        // opened counts, and anything else there is replaced below.
        if (dir && fstat(dir.get(), &st) == 0 && IsOwnDirectory(st)) return dir.release();
    }
    std::string fresh;
    // Made closed to others, and opened to reading by its mode, not by the
    // umask, which may let others write.
    int made = MakeFresh(name, ".new.", fresh,
                         [&](const char *candidate) { return mkdirat(dirFd, candidate, 0700); });
    if (made != 0) return -1;
    UniqueFd dir(openat(dirFd, fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool ready = dir && fchmod(dir.get(), 0755) == 0 && fstat(dir.get(), &st) == 0 && IsOwnDirectory(st) &&
                 NamePlace(dirFd, fresh.c_str(), name, false, aside) == 0;
    if (!ready) {
        const int error = errno;
        unlinkat(dirFd, fresh.c_str(), AT_REMOVEDIR);
        errno = error;
        return -1;
    }
    return dir.release();
}

}  // namespace tarq
