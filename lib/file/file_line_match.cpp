#include <string.h>

#include <string_view>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/file.h"
#include "tarqsdk/unicode.h"

namespace {
constexpr char kSourceFile[] = "file_line_match";

// The upper-case form can be longer than the text (one sharp s becomes two
// letters), so its length is asked for first and the buffer sized to it: a
// buffer of the text's own size would receive an empty string instead.
tarq::UniqueMalloc<char> UpperCopy(const char *text) {
    int length = VORNUnicodeUTF8StrUpper(text, nullptr, 0);
    if (length < 0) return nullptr;
    auto copy = tarq::MallocArray<char>(size_t(length) + 1);
    if (!copy) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (VORNUnicodeUTF8StrUpper(text, copy.get(), length + 1) != length) return nullptr;
    return copy;
}
}  // namespace

extern "C" int VORNFileLineMatch(const char *line, const char *pattern, int flags) {
    if (line == nullptr || pattern == nullptr || flags < 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return 0;
    }
    if (line[0] == '#' || line[0] == ';') return 0;

    tarq::UniqueMalloc<char> upperLine;
    tarq::UniqueMalloc<char> upperPattern;
    std::string_view text = line;
    std::string_view wanted = pattern;
    if (flags & VORN_MATCH_UPPER) {
        upperLine = UpperCopy(line);
        if (!upperLine) return 0;
        upperPattern = UpperCopy(pattern);
        if (!upperPattern) return 0;
        text = upperLine.get();
        wanted = upperPattern.get();
    }

    if (flags & VORN_MATCH_PREFIX) return text.starts_with(wanted) ? 1 : 0;
    if (flags & VORN_MATCH_SUFFIX) {
        // A line read from a file ends with its newline, which is not part
        // of what it must end with.
        size_t newline = text.rfind('\n');
        if (newline != std::string_view::npos) text = text.substr(0, newline);
        return text.ends_with(wanted) ? 1 : 0;
    }
    return text.find(wanted) != std::string_view::npos ? 1 : 0;
}
