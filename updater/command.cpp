#include <stdarg.h>
#include <string.h>

#include <string>
#include <string_view>

#include "updater.h"

namespace {

// Characters that stand for themselves in a shell word wherever it stands
// ("=" does not: a first word "NAME=x" would set a variable).
bool IsPlain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("/._-+,:@%", c) != nullptr;
}

// One shell word that the shell turns back into exactly `arg`, and that a
// program cannot take for an option.
std::string Word(std::string_view arg) {
    std::string word;
    if (!arg.empty() && arg.front() == '-') word = "./";
    word += arg;
    bool plain = !word.empty();
    for (char c : word) plain = plain && IsPlain(c);
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

int UPDTCommandFormat(char *buf, int size, const char *format, ...) {
    if (buf == nullptr || size <= 0 || format == nullptr) return -1;
    std::string line;
    va_list args;
    va_start(args, format);
    bool ok = true;
    for (const char *p = format; *p != '\0' && ok; ++p) {
        if (*p != '%') {
            line += *p;
        } else if (p[1] == 's') {
            const char *arg = va_arg(args, const char *);
            ok = arg != nullptr;
            if (ok) line += Word(arg);
            ++p;
        } else if (p[1] == '%') {
            line += '%';
            ++p;
        } else {
            ok = false;
        }
    }
    va_end(args);
    if (!ok || line.size() >= static_cast<size_t>(size)) {
        buf[0] = '\0';
        return -1;
    }
    memcpy(buf, line.c_str(), line.size() + 1);
    return static_cast<int>(line.size());
}
