// What the checksum module's source files share: the word and number rules of
// "checksum.tarq" and the sample taken at a position a data line states.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string_view>

namespace tarq::checksum {

// Lines are read with a buffer of this size: a longer line is read as two.
constexpr int kLineBufferSize = 512;
// Longest word of each kind; a longer word is cut there and its rest is the
// next word.
constexpr size_t kNumberWordMax = 15;
constexpr size_t kNameWordMax = 255;
// A file's path, directory and name joined, and its terminating NUL.
constexpr size_t kPathBufferSize = 256;

// The blank-separated words of one line, taken one at a time.
class Words {
public:
    explicit Words(const char *line) : next_(line) {}

    // The next word, cut at `max` characters; empty when the line has no
    // more words.
    std::string_view Next(size_t max) {
        while (*next_ == ' ' || *next_ == '\t') ++next_;
        const char *start = next_;
        while (*next_ != '\0' && *next_ != ' ' && *next_ != '\t' && *next_ != '\n' && size_t(next_ - start) < max) {
            ++next_;
        }
        return {start, size_t(next_ - start)};
    }

private:
    const char *next_;
};

// A numeric word as a signed 32-bit value: an optional sign and the leading
// digits, the rest of the word ignored, 0 without digits. Digits beyond the
// 32-bit range give the nearest limit, which no real size or sum reaches,
// instead of wrapping around onto a value that could match.
inline int32_t Number(std::string_view word) {
    size_t i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
    constexpr int64_t kLimit = int64_t(INT32_MAX) + 1;
    int64_t value = 0;
    for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
        value = value * 10 + (word[i] - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return int32_t(-value);
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

struct Sample {
    int32_t offset = 0;
    int32_t sum = 0;
    int32_t size = 0;
};

// The sample of `path` at a sample position (size + offset) as a data line
// states it, or at a random window when there is none. Unlike the public
// entry, a negative position is a position, below every size, so a line can
// never ask for a random window that might match by chance.
int TakeSample(const char *path, std::optional<int32_t> position, Sample &out);

}  // namespace tarq::checksum
