// The mark of a run that is changing the boot images.
#include "boot_mark.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "report.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
constexpr char kMark[] = UPDT_MARK_NAME;
constexpr char kSystemKey[] = "system=";
// A mark is a few lines; anything larger is no mark of ours.
constexpr size_t kMarkLimit = 64 * 1024;

// The running system as its version record names it, on one line.
bool RunningSystem(std::string &text) {
    UPDT_SYS_INFO info{};
    int error = 0;
    if (UPDTSysInfoGet("/", &info, &error) != 0) return false;
    char line[256];
    int n = snprintf(line, sizeof line, "%s%d.%d.%d-%d-%d %s %s", kSystemKey, info.majorversion, info.minorversion,
                     info.versioncode, info.buildnumber, info.buildphase, info.productversion, info.unique);
    if (n < 0 || size_t(n) >= sizeof line || strchr(line, '\n') != nullptr) return false;
    text = line;
    return true;
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The mark's text, read without following a link or waiting on a FIFO.
bool ReadMark(int dirFd, std::string &text) {
    int fd = openat(dirFd, kMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMarkLimit;
    text.clear();
    char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, size_t(n));
        ok = text.size() <= kMarkLimit;
    }
    close(fd);
    return ok;
}

bool SyncDir(int dirFd) { return fsync(dirFd) == 0; }

}  // namespace

int UPDTMarkSet(int dirFd, const std::string &record) {
    std::string system;
    if (!RunningSystem(system)) {
        UPDT_LOG("fail to set the mark [%s]: the running system's version cannot be read", kMark);
        return -1;
    }
    std::string text = system + "\n" + record;
    if (!text.empty() && text.back() != '\n') text += '\n';
    // Written whole under a name of its own first, so that the mark appears
    // whole or not at all. The directory is the program's own: what stands at
    // that name is what a run cut short left.
    const std::string fresh = std::string(kMark) + ".new";
    if (unlinkat(dirFd, fresh.c_str(), 0) != 0 && errno != ENOENT) {
        UPDT_LOG("fail to set the mark [%s], errno = %d, %s", kMark, errno, strerror(errno));
        return -1;
    }
    int fd = openat(dirFd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        UPDT_LOG("fail to set the mark [%s], errno = %d, %s", kMark, errno, strerror(errno));
        return -1;
    }
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok && renameat(dirFd, fresh.c_str(), dirFd, kMark) != 0) {
        error = errno;
        ok = false;
    }
    if (ok && !SyncDir(dirFd)) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        // Only the mark counts; a part of one left here is removed by the next set.
        if (unlinkat(dirFd, fresh.c_str(), 0) != 0 && errno != ENOENT) error = errno;
        UPDT_LOG("fail to set the mark [%s], errno = %d, %s", kMark, error, strerror(error));
        return -1;
    }
    return 0;
}

UPDT_MARK_STATE UPDTMarkFind(int dirFd, std::string *record) {
    struct stat st;
    if (fstatat(dirFd, kMark, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return UPDT_MARK_NONE;
    std::string text;
    std::string system;
    size_t end;
    if (!ReadMark(dirFd, text) || (end = text.find('\n')) == std::string::npos ||
        text.compare(0, strlen(kSystemKey), kSystemKey) != 0 || !RunningSystem(system)) {
        UPDT_LOG("the mark [%s] of an interrupted run cannot be read", kMark);
        return UPDT_MARK_UNREADABLE;
    }
    if (text.compare(0, end, system) != 0) {
        UPDT_LOG("stale mark [%s] of [%s], the system is [%s]: removed", kMark, text.substr(0, end).c_str(),
                 system.c_str());
        return UPDTMarkClear(dirFd) == 0 ? UPDT_MARK_NONE : UPDT_MARK_UNREADABLE;
    }
    if (record != nullptr) *record = text.substr(end + 1);
    return UPDT_MARK_FOUND;
}

int UPDTMarkClear(int dirFd) {
    if (unlinkat(dirFd, kMark, 0) != 0 && errno != ENOENT) {
        UPDT_LOG("fail to remove the mark [%s], errno = %d, %s", kMark, errno, strerror(errno));
        return -1;
    }
    if (!SyncDir(dirFd)) {
        UPDT_LOG("fail to sync the directory of the mark [%s], errno = %d, %s", kMark, errno, strerror(errno));
        return -1;
    }
    return 0;
}
