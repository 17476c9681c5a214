#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/fs.h"

namespace {
constexpr char kSourceFile[] = "fs_mkdir_p";

bool IsDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

struct Owner {
    bool set;
    uid_t uid;
    gid_t gid;
};

// Makes every prefix of copy (a writable copy of the caller's path) a
// directory. On return *failed or *end holds the offset into the path of
// the component that failed or of the end of the last one.
int MakePath(char *copy, bool force, mode_t mode, const Owner &owner, size_t *failed, size_t *end) {
    char *component = copy;
    if (*component == '/') ++component;
    for (;;) {
        char *slash = strchr(component, '/');
        const bool last = slash == nullptr || slash[1] == '\0';
        if (slash != nullptr) *slash = '\0';
        *failed = component - copy;

        struct stat st;
        bool create = true;
        if (stat(copy, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                create = false;
            } else if (force) {
                // Something that is not a directory stands where one is
                // needed; the caller asked for it to be replaced.
                unlink(copy);
            } else if (last) {
                VORN_RECORD(VORN_ERR_EXISTS);
                errno = EEXIST;
                return -1;
            } else {
                VORN_RECORD(VORN_ERR_NOT_DIRECTORY);
                errno = ENOTDIR;
                return -1;
            }
        }
        if (create) {
            if (mkdir(copy, mode) == 0) {
                // Keeping the directory matters more than its owner, so a
                // refused chown is not a failure.
                if (owner.set) {
                    [[maybe_unused]] int ignored = chown(copy, owner.uid, owner.gid);
                }
            } else if (!(errno == EEXIST && IsDirectory(copy))) {
                int saved = errno;
                VORN_RECORD(VORN_ERR_MKDIR_FAILED);
                errno = saved;
                return -1;
            }
        }
        if (last) {
            *end = slash != nullptr ? static_cast<size_t>(slash - copy) : strlen(copy);
            return 0;
        }
        *slash = '/';
        component = slash + 1;
    }
}

}  // namespace

extern "C" int TARQFSMkdirP(const char *szPath, const char **position, int force, int uid, int gid, int mode) {
    // NOLINTNEXTLINE(modernize-use-nullptr): the condition's text is the logged message
    if (!VORN_CHECK_ARG(((void *)0) != szPath) || !VORN_CHECK_ARG(0 != *szPath)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    tarq::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }

    mode_t dirMode = 0777;
    mode_t oldMask = 0;
    const bool exactMode = mode != -1;
    if (exactMode) {
        dirMode = static_cast<mode_t>(mode);
        oldMask = umask(0);
    }

    Owner owner{false, 0, 0};
    if (uid != -1 || gid != -1) {
        owner.set = true;
        owner.uid = uid != -1 ? static_cast<uid_t>(uid) : geteuid();
        owner.gid = gid != -1 ? static_cast<gid_t>(gid) : getegid();
    }

    size_t failed = 0, end = 0;
    int result = MakePath(copy.get(), force != 0, dirMode, owner, &failed, &end);
    int saved = errno;
    if (exactMode) umask(oldMask);
    if (position != nullptr) *position = szPath + (result == 0 ? end : failed);
    errno = saved;
    return result;
}
