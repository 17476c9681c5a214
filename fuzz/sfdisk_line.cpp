// The partition line of "/sbin/sfdisk", as the partition query reads it.
//
// The query runs the tool at its fixed path only, so the target puts a
// stand-in there (in its own mount namespace) that prints the input. What the
// query takes from the line is compared with a reading of the line made here
// by splitting it into words.
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_root.h"
#include "tarqsdk/fs.h"

namespace {

struct Partition {
    uint64_t start;
    uint32_t id;
    int64_t sectors;
};

using Wide = unsigned __int128;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The line the query reads: up to its newline or 255 characters, and as a C
// string, up to a NUL.
std::string_view FirstLine(std::string_view output) {
    size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline == std::string_view::npos ? output.size() : newline + 1);
    line = line.substr(0, 255);
    return line.substr(0, line.find('\0'));
}

int DigitValue(char c, unsigned base) {
    unsigned v = c >= '0' && c <= '9' ? unsigned(c - '0')
                 : c >= 'a' && c <= 'z' ? unsigned(c - 'a' + 10)
                 : c >= 'A' && c <= 'Z' ? unsigned(c - 'A' + 10)
                                        : 99;
    return v < base ? int(v) : -1;
}

// The leading digits as a magnitude; none, or more than the type holds
// (limit), give 0.
uint64_t Leading(std::string_view word, unsigned base, Wide limit) {
    Wide value = 0;
    size_t i = 0;
    for (; i < word.size() && DigitValue(word[i], base) >= 0; ++i) {
        value = value * base + unsigned(DigitValue(word[i], base));
        if (value > limit) return 0;
    }
    return uint64_t(value);
}

int64_t LeadingSigned(std::string_view word) {
    if (word.starts_with('-')) {
        uint64_t magnitude = Leading(word.substr(1), 10, Wide{INT64_MAX} + 1);
        return magnitude == 0 ? 0 : int64_t(0 - magnitude);
    }
    return int64_t(Leading(word, 10, INT64_MAX));
}

// The partition line is device, start, end, sectors, id and the system name;
// a line that stops right after the id lacks the name and is refused.
std::optional<Partition> Expected(std::string_view output) {
    std::string_view line = FirstLine(output);
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (true) {
        size_t end = pos;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        words.push_back(line.substr(pos, end - pos));
        while (end < line.size() && IsBlank(line[end])) ++end;
        if (end == line.size()) {
            // A blank after the last word counts as the start of the next.
            if (end > pos + words.back().size()) words.emplace_back();
            break;
        }
        pos = end;
    }
    if (words.size() < 6) return std::nullopt;
    return Partition{Leading(words[1], 10, UINT64_MAX), uint32_t(Leading(words[4], 16, UINT32_MAX)),
                     LeadingSigned(words[3])};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    fuzz::PlaceProgram("/sbin/sfdisk", FUZZ_SFDISK_STAND_IN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::WriteFile(fuzz::kSfdiskOutput, std::string_view(reinterpret_cast<const char *>(data), size));
    constexpr uint64_t kUnsetStart = 0xfeedfacecafebeefULL;
    constexpr uint32_t kUnsetId = 0xfeedfaceU;
    uint64_t start = kUnsetStart;
    uint32_t id = kUnsetId;
    int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &id);
    FUZZ_TRACE("sectors %lld, start %llu, id 0x%x\n", static_cast<long long>(sectors),
               static_cast<unsigned long long>(start), id);
    std::optional<Partition> expected = Expected(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!expected) {
        // A refused line leaves both outputs alone.
        FUZZ_CHECK(sectors == -1 && start == kUnsetStart && id == kUnsetId);
    } else {
        FUZZ_CHECK(sectors == expected->sectors && start == expected->start && id == expected->id);
    }
    return 0;
}
