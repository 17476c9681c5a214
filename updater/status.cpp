// Status files, the update log and the command helpers every part uses.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "internal/fixed_name.h"
#include "report.h"
#include "tarqsdk/error.h"
#include "tarqsdk/fs.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater_util";
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPause = 337;
constexpr char kChecksumTool[] = "/usr/bin/cksum";

// The status files lie in "/tmp", where any user may leave a symbolic link,
// a file or a directory under their names; written as root through a link
// they would overwrite whatever it points at. There the file is used in
// place only when it is the program's own user's, and a regular file only
// when it has no other name; anything else is never followed, and a new
// file is put in its place.
FILE *OpenStatusFile(const char *path) {
    const bool shared = tarq::InSharedDirectory(path);
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && shared && (fstat(fd, &st) != 0 || !tarq::IsOwnEntry(st))) {
        close(fd);
        fd = -1;
        errno = EPERM;
    }
    if (fd < 0 && (shared || errno == ENOENT)) fd = UPDTFixedFileCreate(path, O_RDWR, 0666);
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "r+");
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace

int UPDTShellStatus(int waitStatus) {
    if (waitStatus == -1) return 255;
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

int UPDTStatusFileWrite(const char *path, const char *text, int wait) {
    // Rewritten in place, never truncated: readers take the line up to its
    // second colon, and every line ends in spaces.
    FILE *file = OpenStatusFile(path);
    if (file == nullptr) return -1;
    bool locked = flock(fileno(file), LOCK_EX | LOCK_NB) == 0;
    for (int retry = 0; !locked && wait && retry < kLockRetries; ++retry) {
        locked = flock(fileno(file), LOCK_EX | LOCK_NB) == 0;
        if (!locked) usleep(kLockRetryPause);
    }
    if (!locked) {
        fclose(file);
        return -2;
    }
    // The line reaches the file before the lock is released, so a reader
    // that takes the lock never sees half of it.
    bool written = fputs(text, file) != EOF && fflush(file) != EOF;
    flock(fileno(file), LOCK_UN);
    written = fclose(file) == 0 && written;
    return written ? 0 : -3;
}

int UPDTProgressSet(int letter, int value) {
    char line[32];
    snprintf(line, sizeof line, "%c:%d:      ", letter, value > 100 ? 100 : value);
    return UPDTStatusFileWrite(UPDT_PROGRESS_PATH, line, 1);
}

int UPDTMessageSet(const char *key, const char *value) {
    char line[1024];
    snprintf(line, sizeof line, "%s=\"%s\"", key, value);
    return UPDTStatusFileWrite(UPDT_MESSAGE_PATH, line, 1);
}

void UPDTLog(const char *text) {
    if (text == nullptr) return;
    size_t size = strlen(text) + 24;
    char *line = static_cast<char *>(malloc(size));
    if (line == nullptr) return;
    char stamp[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    snprintf(line, size, "%s\t%s", stamp, text);
    VORNErrorLogSet(UPDT_LOG_PATH, line);
    free(line);
}

int UPDTExecute(const char *command) {
    if (command == nullptr) return -1;
    // NOLINTNEXTLINE(cert-env33-c): runs the line its caller formed: fixed text, or UPDTCommandFormat's quoted words
    int status = system(command);
    if (status == -1) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, -1);
        return -1;
    }
    int exitStatus = UPDTShellStatus(status);
    if (exitStatus != 0) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, exitStatus);
        return -1;
    }
    return 0;
}

int UPDTUnmount(const char *mountPoint) {
    char command[1024];
    const char *format = gIsNetInstall ? "/bin/umount -f %s" : "/bin/umount -R %s";
    if (mountPoint == nullptr || UPDTCommandFormat(command, sizeof command, format, mountPoint) < 0) return 255;
    // NOLINTNEXTLINE(cert-env33-c): every argument is one quoted shell word (UPDTCommandFormat)
    return UPDTShellStatus(system(command));
}

int UPDTChecksumGet(const char *path, char *checksum, char *size) {
    char command[256];
    FILE *output = nullptr;
    if (path != nullptr && UPDTCommandFormat(command, sizeof command, "%s %s", kChecksumTool, path) >= 0) {
        // NOLINTNEXTLINE(cert-env33-c): every argument is one quoted shell word (UPDTCommandFormat)
        output = popen(command, "r");
    }
    if (output == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path != nullptr ? path : "(null)");
        return -1;
    }
    bool haveChecksum = fscanf(output, "%15s", checksum) == 1;
    if (!haveChecksum) UPDT_LOG("Fail to get checksum, err=%m");
    bool haveSize = fscanf(output, "%15s", size) == 1;
    if (!haveSize) UPDT_LOG("Fail to get file size, err=%m");
    pclose(output);
    return haveChecksum && haveSize ? 0 : -1;
}

int UPDTRootPartitionMount(const char *device) {
    char command[1024];
    if (device == nullptr) return 255;
    if (UPDTCommandFormat(command, sizeof command, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT) < 0) {
        return 255;
    }
    // NOLINTNEXTLINE(cert-env33-c): every argument is one quoted shell word (UPDTCommandFormat)
    int status = UPDTShellStatus(system(command));
    if (status != 0) {
        UPDT_LOG("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }
    FS_INFO *info = nullptr;
    bool mounted = FSInfoGet(UPDT_ROOT_MOUNT, &info) > 0 && info != nullptr && strcmp(info->szDevice, device) == 0;
    FSInfoFree(info);
    if (mounted) {
        UPDT_LOG("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT);
        return 0;
    }
    if (UPDTCommandFormat(command, sizeof command, "/bin/mount %s %s", device, UPDT_ROOT_MOUNT) < 0) return 255;
    // NOLINTNEXTLINE(cert-env33-c): every argument is one quoted shell word (UPDTCommandFormat)
    status = UPDTShellStatus(system(command));
    if (status != 0) UPDT_LOG("mount root partition failed. devPath=%s, path=%s", device, UPDT_ROOT_MOUNT);
    return status;
}
