#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/fixed_name.h"
#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "file_set_key_value";

// Closes the stream and reports whether it and everything before it reached
// the disk. The stream is closed also when a step fails.
bool FlushSyncClose(tarq::UniqueFile &stream) {
    bool ok = fflush(stream.get()) == 0 && fsync(fileno(stream.get())) == 0;
    return fclose(stream.release()) == 0 && ok;
}

// Moves the finished file `fresh` to `name`. Where others may put things at
// the name, it takes the place of whatever they put there, which is never
// followed; elsewhere a file that appeared meanwhile is never replaced.
bool PlaceNew(int dirFd, const char *fresh, const char *name, bool shared) {
    if (shared) {
        std::string aside;
        bool placed = tarq::NamePlace(dirFd, fresh, name, true, aside) == 0;
        if (!aside.empty()) VORN_LOG(LOG_ERR, "[%s] was set aside as [%s]", name, aside.c_str());
        return placed;
    }
    if (renameat2(dirFd, fresh, dirFd, name, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // Without the flag: a link is made only where nothing stands.
    if (linkat(dirFd, fresh, dirFd, name, 0) != 0) return false;
    unlinkat(dirFd, fresh, 0);
    return true;
}

// A missing file is written whole under a fresh name beside it and then
// moved into place, so a failed call leaves no half-written file behind.
int CreateWithLine(int dirFd, const char *name, bool shared, const char *key, const char *value, const char *fmt) {
    std::string fresh;
    tarq::UniqueFd fd(tarq::FreshFileOpen(dirFd, name, O_WRONLY, 0666, fresh));
    if (!fd) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    tarq::ScopeExit removeFresh([&] { unlinkat(dirFd, fresh.c_str(), 0); });
    tarq::UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    (void)fd.release();
    bool written = fprintf(out.get(), fmt, key, value) >= 0;
    if (!FlushSyncClose(out) || !written) {
        VORN_RECORD(VORN_ERR_WRITE_FAILED);
        return -1;
    }
    if (!PlaceNew(dirFd, fresh.c_str(), name, shared)) {
        VORN_RECORD(errno == EEXIST ? VORN_ERR_OPEN_FAILED : VORN_ERR_RENAME_FAILED);
        return -1;
    }
    removeFresh.dismiss();
    return 1;
}

// Where the text of a matching line's key ends: at the "=" that follows it
// (leading "=" are passed over, as the key test does), or at the line's end
// when no "=" follows, the line end itself left out so it is never carried
// into the middle of the rewritten line.
size_t KeyTextEnd(std::string_view line) {
    size_t start = line.find_first_not_of('=');
    size_t equals = start == std::string_view::npos ? std::string_view::npos : line.find('=', start);
    if (equals != std::string_view::npos) return equals;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line.size();
}
}  // namespace

extern "C" int VORNFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt) {
    // An empty key would be the key text of every blank line: the first would
    // be rewritten and every later one dropped.
    if (path == nullptr || key == nullptr || key[0] == '\0' || value == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    if (fmt == nullptr) fmt = VORN_KV_DEFAULT_FORMAT;

    const char *name;
    tarq::UniqueFd dir(tarq::ParentOpen(path, &name));
    if (!dir) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st;
    if (fstat(dir.get(), &st) != 0) {
        VORN_RECORD(VORN_ERR_STAT_FAILED);
        return -1;
    }
    // In a directory where others may put things ("/tmp"), only a regular
    // file of this process's user with no other name is the file to
    // rewrite; whatever else stands at the name is replaced by a new file.
    const bool shared = tarq::OthersMayWrite(st);

    // The file is read as itself, never through a link at its name: the
    // rewrite replaces the name, and would carry whatever a link leads to
    // into the new file, with that file's owner and mode but in the link's
    // directory (a link planted in "/tmp" under a name that root rewrites
    // would have root copy a file out of places its readers cannot enter).
    // Elsewhere a link is a file that cannot be read, neither followed nor
    // replaced, and so is anything but a regular file; opening does not
    // wait on a FIFO.
    int fd = openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that is not there is created; one that cannot be read
        // (no permission, an I/O error) still holds other keys and is kept.
        if (errno == ENOENT || (shared && (errno == ELOOP || errno == ENXIO))) {
            return CreateWithLine(dir.get(), name, shared, key, value, fmt);
        }
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    tarq::UniqueFile in(fdopen(fd, "r"));
    if (!in) {
        close(fd);
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    if (fstat(fileno(in.get()), &st) != 0) {
        VORN_RECORD(VORN_ERR_STAT_FAILED);
        return -1;
    }
    if (shared && (!S_ISREG(st.st_mode) || !tarq::IsOwnEntry(st))) {
        in.reset();
        return CreateWithLine(dir.get(), name, shared, key, value, fmt);
    }
    if (!S_ISREG(st.st_mode)) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }

    // The new content goes to a file beside the target and replaces it by a
    // rename, so a reader sees the old or the new file, never a part, and a
    // failure at any step leaves the target as it was.
    char tempPath[4096];
    int n = snprintf(tempPath, sizeof tempPath, "%s.XXXXXX", path);
    if (n < 0 || size_t(n) >= sizeof tempPath) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    tarq::UniqueFd tempFd(mkstemp(tempPath));
    if (!tempFd) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    tarq::ScopeExit removeTemp([&tempPath] { unlink(tempPath); });
    tarq::UniqueFile out(fdopen(tempFd.get(), "w"));
    if (!out) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    (void)tempFd.release();

    char *rawLine = nullptr;
    size_t lineCapacity = 0;
    tarq::ScopeExit freeLine([&rawLine] { free(rawLine); });
    tarq::UniqueMalloc<char> probe;
    size_t probeCapacity = 0;
    bool replaced = false;
    bool lastLineOpen = false;  // the file's last line lacks its newline

    ssize_t length;
    while ((length = getline(&rawLine, &lineCapacity, in.get())) >= 0) {
        size_t size = size_t(length);
        lastLineOpen = size > 0 && rawLine[size - 1] != '\n';
        if (probeCapacity < size + 1) {
            char *grown = static_cast<char *>(realloc(probe.get(), size + 1));
            if (grown == nullptr) {
                VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
                return -1;
            }
            (void)probe.release();
            probe.reset(grown);
            probeCapacity = size + 1;
        }
        memcpy(probe.get(), rawLine, size + 1);
        bool written;
        if (!VORNFileLineKeyMatch(probe.get(), key)) {
            written = fwrite(rawLine, 1, size, out.get()) == size;
        } else if (replaced) {
            continue;  // a key is set once: later lines of it would override
        } else {
            // The key keeps its own spelling and the blanks around it.
            rawLine[KeyTextEnd(rawLine)] = '\0';
            written = fprintf(out.get(), fmt, rawLine, value) >= 0;
            replaced = true;
        }
        if (!written) {
            VORN_RECORD(VORN_ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (ferror(in.get())) {
        VORN_RECORD(VORN_ERR_WRITE_FAILED);
        return -1;
    }
    in.reset();

    if (!replaced) {
        if ((lastLineOpen && fputc('\n', out.get()) == EOF) || fprintf(out.get(), fmt, key, value) < 0) {
            VORN_RECORD(VORN_ERR_WRITE_FAILED);
            return -1;
        }
    }
    int outFd = fileno(out.get());
    if (fflush(out.get()) != 0 || fsync(outFd) != 0 || fchown(outFd, st.st_uid, st.st_gid) != 0 ||
        fchmod(outFd, st.st_mode & 07777) != 0) {
        VORN_RECORD(VORN_ERR_WRITE_FAILED);
        return -1;
    }
    if (fclose(out.release()) != 0) {
        VORN_RECORD(VORN_ERR_WRITE_FAILED);
        return -1;
    }
    const char *tempName = tempPath + (name - path);
    bool placed = shared ? PlaceNew(dir.get(), tempName, name, true)
                         : renameat(dir.get(), tempName, dir.get(), name) == 0;
    if (!placed) {
        VORN_RECORD(VORN_ERR_RENAME_FAILED);
        return -1;
    }
    removeTemp.dismiss();
    return 1;
}
