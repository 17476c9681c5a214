#include <stdio.h>

#include <charconv>
#include <string_view>

#include "internal/guard.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/proc.h"

namespace {
// Nothing here logs or records; the name is kept with the other files'.
[[maybe_unused]] constexpr char kSourceFile[] = "disk/rc_partition_configs";

constexpr char kSfdisk[] = "/sbin/sfdisk";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The words of the tool's partition line: device, start, end, sectors, id,
// then the system name. Each of words 1, 2, 4 and 5 must be followed by a
// blank, so a line without the system name is refused.
bool SplitPartitionLine(std::string_view line, std::string_view words[5]) {
    size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            while (pos < line.size() && IsBlank(line[pos])) ++pos;
            if (pos == line.size()) return false;
        }
        size_t end = pos;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        if (end == line.size()) return false;
        words[i] = line.substr(pos, end - pos);
        pos = end;
    }
    return true;
}

// Digits up to the first other character; none (or too many) give 0.
template <typename T>
T LeadingNumber(std::string_view word, int base) {
    T value = 0;
    if (std::from_chars(word.data(), word.data() + word.size(), value, base).ec != std::errc()) value = 0;
    return value;
}

}  // namespace

extern "C" int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id) {
    if (partition <= 0 || disk == nullptr) return -1;
    std::string_view name(disk);
    if (name.starts_with("/dev/")) name.remove_prefix(5);

    char option[64];
    char device[64];
    snprintf(option, sizeof option, "-N%d", partition);
    int n = snprintf(device, sizeof device, "/dev/%.*s", static_cast<int>(name.size()), name.data());
    // A cut name would ask the tool about another disk.
    if (n < 0 || static_cast<size_t>(n) >= sizeof device) return -1;

    FILE *stream = VORNProcPopen(kSfdisk, "r", "-l", "-uS", option, device, static_cast<const char *>(nullptr));
    if (stream == nullptr) return -1;
    tarq::ScopeExit close([stream] { VORNProcPclose(stream); });

    char line[256];
    if (VORNProcFgets(line, sizeof line, stream) == nullptr) return -1;
    std::string_view words[5];
    if (!SplitPartitionLine(line, words)) return -1;

    *start = LeadingNumber<uint64_t>(words[1], 10);
    *id = LeadingNumber<uint32_t>(words[4], 16);
    return LeadingNumber<int64_t>(words[3], 10);
}
