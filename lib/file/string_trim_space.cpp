#include <stdint.h>
#include <string.h>

#include "internal/report.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "string_trim_space";

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
}  // namespace

extern "C" int VORNStringTrimSpace(char *src, char *dst) {
    if (src == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t length = strlen(src);
    // A destination that starts inside the source would be overwritten
    // before its bytes are read.
    auto from = reinterpret_cast<uintptr_t>(src);
    auto to = reinterpret_cast<uintptr_t>(dst);
    if (to > from && to <= from + length) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    char *out = dst != nullptr ? dst : src;

    const char *begin = src;
    const char *end = src + length;
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
    // cppcheck-suppress knownConditionTrueFalse ; it loses track of end after the two loops
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    size_t kept = size_t(end - begin);
    memmove(out, begin, kept);
    out[kept] = '\0';
    return int(kept);
}
