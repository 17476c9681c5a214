// The state that the backup of the boot images hands to their restore, and
// its form in the run's record, which outlives a run cut short.
#include "boot_record.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <sstream>
#include <string_view>

#include "updater.h"

namespace bootimages {

std::map<std::string, Kept> gBackupRecord;
int gBackupDirFd = -1;
std::string gBackupDirPath;

namespace {

constexpr char kSaved[] = "saved";
constexpr char kAbsent[] = "absent";

// A name the record may hold: one file of the partition's own directory.
bool PlainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\n") == std::string::npos &&
           Fits(Join(kBootMount, name));
}

// Takes `word` and the blank after it from the front of `rest`.
bool Word(std::string_view &rest, std::string_view word) {
    if (!rest.starts_with(word) || rest.size() <= word.size() || rest[word.size()] != ' ') return false;
    rest.remove_prefix(word.size() + 1);
    return true;
}

// Takes a number in `base` and the blank after it from the front of `rest`;
// false for anything else, a number out of the value's range included.
template <typename T>
bool Number(std::string_view &rest, T &value, int base) {
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
    size_t used = size_t(end - rest.data());
    if (error != std::errc() || used == 0 || used >= rest.size() || rest[used] != ' ') return false;
    rest.remove_prefix(used + 1);
    return true;
}

}  // namespace

void ResetBackupState() {
    gBackupRecord.clear();
    if (gBackupDirFd >= 0) close(gBackupDirFd);
    gBackupDirFd = -1;
    gBackupDirPath.clear();
}

// The copy's device is left out: after a restart the volume may come back as
// another device, and a copy is looked for only in the directory the record
// lies in.
std::string RecordText() {
    std::string text;
    for (const auto &[name, kept] : gBackupRecord) {
        char line[128];
        if (kept.saved) {
            snprintf(line, sizeof line, "%s %llu %o %u %u ", kSaved, static_cast<unsigned long long>(kept.inode),
                     static_cast<unsigned>(kept.mode), static_cast<unsigned>(kept.uid),
                     static_cast<unsigned>(kept.gid));
        } else {
            snprintf(line, sizeof line, "%s ", kAbsent);
        }
        text += line + name + "\n";
    }
    return text;
}

bool RecordLoad(const std::string &text) {
    gBackupRecord.clear();
    struct stat dir;
    if (gBackupDirFd < 0 || fstat(gBackupDirFd, &dir) != 0) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Kept kept{};
        std::string_view rest = line;
        if (Word(rest, kSaved)) {
            unsigned long long inode = 0;
            unsigned mode = 0;
            unsigned uid = 0;
            unsigned gid = 0;
            if (!Number(rest, inode, 10) || !Number(rest, mode, 8) || mode > 07777 || !Number(rest, uid, 10) ||
                !Number(rest, gid, 10)) {
                gBackupRecord.clear();
                return false;
            }
            kept = {true, dir.st_dev, static_cast<ino_t>(inode), static_cast<mode_t>(mode), static_cast<uid_t>(uid),
                    static_cast<gid_t>(gid)};
        } else if (!Word(rest, kAbsent)) {
            gBackupRecord.clear();
            return false;
        }
        std::string name(rest);
        if (!PlainName(name)) {
            gBackupRecord.clear();
            return false;
        }
        gBackupRecord[name] = kept;
    }
    return true;
}

std::string BackupDir() { return Join(gszVolumePath, kBackupDirName); }

const Kept *Recorded(const std::string &name) {
    auto found = gBackupRecord.find(name);
    return found == gBackupRecord.end() ? nullptr : &found->second;
}

int OpenTarget(const std::string &path, int flags) { return UPDTOpenRegularFile(path.c_str(), flags); }

bool WriteAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool CopyContents(int from, int to) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteAll(to, buf, size_t(n))) return false;
    }
}

}  // namespace bootimages
