/*
 * Answers 1 when a line's key text, trimmed of blanks and enclosing quotes, equals key exactly
 * (case counts), else 0; comment lines starting with '#' or ';' never match, and the line is cut
 * in place.
 */
#include <string.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "file_line_key_match";
}

extern "C" int VORNFileLineKeyMatch(char *line, const char *key) {
    if (line == nullptr || key == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return 0;
    }
    auto trimmed = tarq::MallocArray<char>(strlen(line) + 1);
    if (!trimmed) return 0;
    if (line[0] == '#' || line[0] == ';') return 0;
    // Leading "=" are passed over: the key is the first piece with text.
    char *cursor = line;
    char *keyText = VORNStrSep(&cursor, "=");
    if (keyText == nullptr) return 0;
    // A buffer of the whole line's size always holds the trimmed key.
    VORNStringTrimSpace(keyText, trimmed.get());
    return strcmp(trimmed.get(), key) == 0 ? 1 : 0;
}
