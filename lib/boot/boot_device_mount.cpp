#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "boot/boot_lock.h"
#include "internal/fixed_name.h"
#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/error.h"
#include "tarqsdk/proc.h"

namespace {

constexpr char kSourceFile[] = "boot/boot_lock";

// Creating the directory is a step of the mount, not a failure of its own to
// record: whatever the child run leaves in the last-error record is undone.
int MakeDirectory(const char *directory) {
    const int code = VORNErrorCodeGet();
    const char *file = VORNErrorFileGet();
    const int line = VORNErrorLineGet();
    const int result = VORNExec("/bin/mkdir", "-p", directory, nullptr, nullptr);
    VORNErrorSet(code, file, line);
    return result;
}

}  // namespace

extern "C" int TARQBootDeviceMount(const char *device, const char *directory) {
    if (!VORN_CHECK_ARG(nullptr != device) || !VORN_CHECK_ARG(nullptr != directory)) return -1;

    // The mount point may lie in a directory anyone can write to ("/tmp"):
    // there it is only a directory of root's own that no one else may
    // change, made anew in the place of whatever someone put there (a link
    // is never followed, a file or a directory set aside), so no user can
    // carry the boot partition elsewhere or keep it from being mounted.
    tarq::UniqueFd dir;
    if (tarq::InSharedDirectory(directory)) {
        const char *name = nullptr;
        tarq::UniqueFd parent(tarq::ParentOpen(directory, &name));
        std::string aside;
        if (parent) dir.reset(tarq::OwnDirectoryOpen(parent.get(), name, aside));
        if (!aside.empty()) TARQ_BOOT_LOG("[%s] was set aside as [%s]", name, aside.c_str());
        if (!dir) {
            TARQ_BOOT_LOG("failed to mkdir.");
            return -1;
        }
    } else {
        struct stat st {};
        if (lstat(directory, &st) == 0 && !S_ISDIR(st.st_mode)) {
            TARQ_BOOT_LOG("mount point %s is not a directory", directory);
            return -1;
        }
        if (MakeDirectory(directory) != 0) {
            TARQ_BOOT_LOG("failed to mkdir.");
            return -1;
        }
        // Mounted through the descriptor of the directory itself, so that a
        // link put in its place after the check is not followed either.
        dir.reset(open(directory, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            const int error = errno;
            if (error == ELOOP || error == ENOTDIR) {
                TARQ_BOOT_LOG("mount point %s is not a directory", directory);
            } else {
                TARQ_BOOT_LOG("failed to open mount point %s (errno:%d)", directory, error);
            }
            return -1;
        }
    }
    char target[64];
    snprintf(target, sizeof target, "/proc/self/fd/%d", dir.get());

    if (mount(device, target, "ext2", MS_SILENT, nullptr) == 0) return 0;
    // Busy: the device or the mount point is in use, and another type
    // would not change that.
    if (errno == EBUSY) return -1;
    if (mount(device, target, "vfat", MS_SILENT, nullptr) == 0) return 0;
    const int error = errno;
    if (error != EBUSY) {
        TARQ_BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, directory, error);
    }
    return -1;
}
