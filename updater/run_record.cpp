// The record of an unfinished run: its text, its place and its writing.
#include "run_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "boot_record.h"
#include "internal/fixed_name.h"
#include "report.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
constexpr char kRecordDir[] = UPDT_RECORD_DIR;
constexpr char kRecordParent[] = "/var/lib";
constexpr char kRecordGrandparent[] = "/var";
constexpr char kRecordName[] = UPDT_RECORD_NAME;
constexpr char kFreshName[] = UPDT_RECORD_NAME ".new";
constexpr char kSystemKey[] = "system=";
constexpr char kEnd[] = "end ";
// A record is some dozens of lines; anything larger is none of ours.
constexpr size_t kRecordLimit = 256 * 1024;

UPDT_RUN_RECORD gOwn;
// Whether this process wrote the record that stands at its place.
bool gOwnWritten = false;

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

// The record's directory, only as one that root alone may change, in a
// parent that root alone may change: anything else at the name may have been
// put there to be written through or read as a record. With `make` a
// missing directory is made. -1 (errno set) when there is no such
// directory.
int OpenRecordDir(bool make) {
    const char *name = nullptr;
    int parentFd = tarq::ParentOpen(kRecordDir, &name);
    // A system without "/var/lib" gets one, as a package's install would
    // make it.
    if (parentFd < 0 && errno == ENOENT && make && mkdir(kRecordParent, 0755) == 0 &&
        UPDTDirectorySync(kRecordGrandparent) == 0) {
        parentFd = tarq::ParentOpen(kRecordDir, &name);
    }
    bootimages::FdCloser parent{parentFd};
    struct stat st;
    if (parent.fd < 0 || fstat(parent.fd, &st) != 0) return -1;
    if (tarq::OthersMayWrite(st)) {
        errno = EPERM;
        return -1;
    }
    if (make && mkdirat(parent.fd, name, 0700) == 0 && fsync(parent.fd) != 0) return -1;
    int dir = openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0 && (fstat(dir, &st) != 0 || !tarq::IsOwnDirectory(st))) {
        close(dir);
        errno = EPERM;
        return -1;
    }
    return dir;
}

bool ReadRecordFile(int dir, std::string &text) {
    bootimages::FdCloser fd{openat(dir, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kRecordLimit) {
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, size_t(n));
        if (text.size() > kRecordLimit) return false;
    }
}

// Writes `text` as the record, whole or not at all.
bool WriteRecordFile(const std::string &text) {
    bootimages::FdCloser dir{OpenRecordDir(true)};
    if (dir.fd < 0) return false;
    // The directory is root's alone: what stands at the fresh name is what
    // a write cut short left.
    if (unlinkat(dir.fd, kFreshName, 0) != 0 && errno != ENOENT) return false;
    bootimages::FdCloser fd{
        openat(dir.fd, kFreshName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.fd < 0) return false;
    bool ok = bootimages::WriteAll(fd.fd, text.data(), text.size()) && fsync(fd.fd) == 0;
    ok = fd.Close() == 0 && ok;
    ok = ok && renameat(dir.fd, kFreshName, dir.fd, kRecordName) == 0 && fsync(dir.fd) == 0;
    if (!ok) {
        int error = errno;
        unlinkat(dir.fd, kFreshName, 0);
        errno = error;
    }
    return ok;
}

bool Writable(const std::string &field) { return field.find('\n') == std::string::npos; }

// A path may hold any byte but NUL, a line break too (a patch directory
// named so): in the record "%" and the line break are written as "%25" and
// "%0A", so that each path stays on its line.
std::string Escaped(const std::string &path) {
    std::string text;
    for (char c : path) {
        if (c == '%') {
            text += "%25";
        } else if (c == '\n') {
            text += "%0A";
        } else {
            text += c;
        }
    }
    return text;
}

// The path of an escaped field; false for a field no escaping made.
bool Unescaped(std::string_view field, std::string &path) {
    path.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            path += field[i];
        } else if (field.substr(i, 3) == "%25") {
            path += '%';
            i += 2;
        } else if (field.substr(i, 3) == "%0A") {
            path += '\n';
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// Rewrites this process's record whole, after the line naming the running
// system.
int WriteOwn() {
    std::string system;
    if (!RunningSystem(system)) {
        UPDT_LOG("fail to write [%s]: the running system's version cannot be read", UPDT_RECORD_PATH);
        return -1;
    }
    // What could not be read back whole is no record: a path that is not
    // absolute, a name that is no plain one.
    std::string text = UPDTRecordText(gOwn);
    UPDT_RUN_RECORD check;
    if (text.empty() || !UPDTRecordParse(text, &check)) {
        UPDT_LOG("fail to write [%s]: a path or name it would hold cannot be read back", UPDT_RECORD_PATH);
        return -1;
    }
    if (!WriteRecordFile(system + "\n" + text)) {
        UPDT_LOG("fail to write [%s], errno = %d, %s", UPDT_RECORD_PATH, errno, strerror(errno));
        return -1;
    }
    gOwnWritten = true;
    return 0;
}

// Takes `word` and the blank after it from the front of `line`.
bool Take(std::string_view &line, std::string_view word) {
    if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return false;
    line.remove_prefix(word.size() + 1);
    return true;
}

// A name of the patch or the volume that a staged step may name: one entry
// of the directory itself.
bool PlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/ \n") == std::string_view::npos;
}

// Reads an escaped absolute path that the record has not read yet.
bool TakePath(std::string_view field, std::string &path) {
    return path.empty() && Unescaped(field, path) && path.starts_with('/');
}

// Reads one line of the record's body into `record`.
bool ParseLine(std::string_view line, UPDT_RUN_RECORD &record) {
    if (Take(line, "emmc-backup")) {
        if (!TakePath(line, record.emmcDir)) return false;
    } else if (Take(line, "emmc")) {
        if (record.emmcDir.empty()) return false;
        record.emmcEntries.append(line).append("\n");
    } else if (Take(line, "flash-backup")) {
        size_t blank = line.find(' ');
        if (!record.flashDir.empty() || blank == std::string_view::npos) return false;
        record.flashKind = line.substr(0, blank);
        if (record.flashKind != "fis" && record.flashKind != "msys") return false;
        line.remove_prefix(blank + 1);
        if (!TakePath(line, record.flashDir)) return false;
    } else if (Take(line, "flash")) {
        if (record.flashDir.empty()) return false;
        record.flashEntries.append(line).append("\n");
    } else if (Take(line, "patch")) {
        if (!TakePath(line, record.patchDir)) return false;
    } else if (Take(line, "volume")) {
        if (!TakePath(line, record.volumeDir)) return false;
    } else if (Take(line, "moved")) {
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return false;
        UPDT_STAGED_STEP step{"moved", std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))};
        if (!PlainName(step.from) || !PlainName(step.staged)) return false;
        record.staged.push_back(step);
    } else if (Take(line, "made")) {
        if (!PlainName(line)) return false;
        record.staged.push_back({"made", "", std::string(line)});
    } else if (line == "migration") {
        record.migration = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string UPDTRecordText(const UPDT_RUN_RECORD &record) {
    std::vector<std::string> lines;
    auto addEntries = [&lines](const char *tag, const std::string &entries) {
        for (size_t at = 0; at < entries.size();) {
            size_t end = entries.find('\n', at);
            if (end == std::string::npos) end = entries.size();
            lines.push_back(std::string(tag) + " " + entries.substr(at, end - at));
            at = end + 1;
        }
    };
    if (!record.emmcDir.empty()) {
        lines.push_back("emmc-backup " + Escaped(record.emmcDir));
        addEntries("emmc", record.emmcEntries);
    }
    if (!record.flashDir.empty()) {
        lines.push_back("flash-backup " + record.flashKind + " " + Escaped(record.flashDir));
        addEntries("flash", record.flashEntries);
    }
    if (!record.staged.empty()) {
        lines.push_back("patch " + Escaped(record.patchDir));
        lines.push_back("volume " + Escaped(record.volumeDir));
        for (const UPDT_STAGED_STEP &step : record.staged) {
            lines.push_back(step.how == "moved" ? "moved " + step.from + " " + step.staged : "made " + step.staged);
        }
    }
    if (record.migration) lines.push_back("migration");
    std::string text;
    for (const std::string &line : lines) {
        if (!Writable(line)) return "";
        text += line + "\n";
    }
    return text + kEnd + std::to_string(lines.size()) + "\n";
}

bool UPDTRecordParse(const std::string &text, UPDT_RUN_RECORD *record) {
    UPDT_RUN_RECORD read;
    std::string_view rest = text;
    size_t lines = 0;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) return false;
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (Take(line, "end")) {
            size_t count = 0;
            auto [at, error] = std::from_chars(line.data(), line.data() + line.size(), count);
            if (error != std::errc() || at != line.data() + line.size() || count != lines || !rest.empty()) {
                return false;
            }
            *record = read;
            return true;
        }
        if (!ParseLine(line, read)) return false;
        ++lines;
    }
    return false;  // no end line: cut short
}

int UPDTRecordEmmcSet(const std::string &backupDir, const std::string &entries) {
    gOwn.emmcDir = backupDir;
    gOwn.emmcEntries = entries;
    return WriteOwn();
}

int UPDTRecordFlashSet(const std::string &kind, const std::string &backupDir, const std::string &entries) {
    gOwn.flashKind = kind;
    gOwn.flashDir = backupDir;
    gOwn.flashEntries = entries;
    return WriteOwn();
}

int UPDTRecordStagedAdd(const char *how, const char *from, const char *staged) {
    if (gOwn.staged.empty()) {
        gOwn.patchDir = gszUpdateDir;
        gOwn.volumeDir = gszVolumePath;
    }
    gOwn.staged.push_back({how, from != nullptr ? from : "", staged});
    return WriteOwn();
}

int UPDTRecordMigrationSet() {
    gOwn.migration = true;
    return WriteOwn();
}

int UPDTRecordFlashDrop() {
    if (gOwn.flashDir.empty()) return 0;
    gOwn.flashKind.clear();
    gOwn.flashDir.clear();
    gOwn.flashEntries.clear();
    return WriteOwn();
}

int UPDTRecordStagedDrop() {
    if (gOwn.staged.empty()) return 0;
    gOwn.staged.clear();
    return WriteOwn();
}

int UPDTRecordClear() {
    bootimages::FdCloser dir{OpenRecordDir(false)};
    if (dir.fd < 0 && errno == ENOENT) {
        gOwn = {};
        gOwnWritten = false;
        return 0;
    }
    if (dir.fd < 0 || (unlinkat(dir.fd, kRecordName, 0) != 0 && errno != ENOENT) || fsync(dir.fd) != 0) {
        UPDT_LOG("fail to remove [%s], errno = %d, %s", UPDT_RECORD_PATH, errno, strerror(errno));
        return -1;
    }
    gOwn = {};
    gOwnWritten = false;
    return 0;
}

const UPDT_RUN_RECORD &UPDTRecordOwn() { return gOwn; }

int UPDTRecordForeign() {
    if (gOwnWritten) return 0;
    bootimages::FdCloser dir{OpenRecordDir(false)};
    if (dir.fd < 0) return errno == ENOENT ? 0 : 1;
    struct stat st;
    return fstatat(dir.fd, kRecordName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ? 1 : 0;
}

UPDT_RECORD_STATE UPDTRecordRead(UPDT_RUN_RECORD *record) {
    bootimages::FdCloser dir{OpenRecordDir(false)};
    struct stat st;
    if (dir.fd < 0 && errno == ENOENT) return UPDT_RECORD_NONE;
    if (dir.fd >= 0 && fstatat(dir.fd, kRecordName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return UPDT_RECORD_NONE;
    }
    std::string text;
    std::string system;
    size_t end;
    if (dir.fd < 0 || !ReadRecordFile(dir.fd, text) || (end = text.find('\n')) == std::string::npos ||
        text.compare(0, strlen(kSystemKey), kSystemKey) != 0 || !RunningSystem(system)) {
        UPDT_LOG("the unfinished run recorded in [%s] cannot be read", UPDT_RECORD_PATH);
        return UPDT_RECORD_UNREADABLE;
    }
    if (text.compare(0, end, system) != 0) {
        UPDT_LOG("stale record [%s] of [%s], the system is [%s]: removed", UPDT_RECORD_PATH,
                 text.substr(0, end).c_str(), system.c_str());
        return UPDTRecordClear() == 0 ? UPDT_RECORD_NONE : UPDT_RECORD_UNREADABLE;
    }
    if (!UPDTRecordParse(text.substr(end + 1), record)) {
        UPDT_LOG("the unfinished run recorded in [%s] cannot be read", UPDT_RECORD_PATH);
        return UPDT_RECORD_UNREADABLE;
    }
    return UPDT_RECORD_FOUND;
}
