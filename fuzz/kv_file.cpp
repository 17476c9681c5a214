// The key=value reader and writer on a file of any content.
//
// Input: the key on the first line, the value on the second, and the file's
// content after them. The key is read in both match modes, into a buffer of
// exactly the size asked for and into one a byte too small; then the value is
// set in both formats the system writes and must read back as it was set.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/private_root.h"
#include "tarqsdk/file.h"

namespace {

std::string gPath;
std::string gFreshPath;  // never there when a call begins

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool Quoted(std::string_view s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

bool EdgesBlank(std::string_view s) { return !s.empty() && (IsBlank(s.front()) || IsBlank(s.back())); }

// A key that a line written as "key=..." gives back whole: the reader trims
// it, cuts it at "=", and skips comment lines.
bool KeyReadsBack(std::string_view key) {
    return !key.empty() && key.find_first_of("=\n") == std::string_view::npos && !EdgesBlank(key) &&
           key.front() != '#' && key.front() != ';' && !Quoted(key);
}

// A value the reader gives back as written in the plain format: it ends at
// the line's end, is trimmed, and loses one pair of enclosing quotes.
bool PlainValueReadsBack(std::string_view value) {
    return !value.empty() && value.find('\n') == std::string_view::npos && !EdgesBlank(value) && !Quoted(value);
}

// The trim both the reader and the key test use: blanks off both ends, then
// one pair of enclosing quotes; the same in place and into another buffer.
void CheckTrim(const std::string &text) {
    std::string_view expected(text);
    while (!expected.empty() && IsBlank(expected.front())) expected.remove_prefix(1);
    while (!expected.empty() && IsBlank(expected.back())) expected.remove_suffix(1);
    if (Quoted(expected)) expected = expected.substr(1, expected.size() - 2);

    std::string inPlace = text;
    FUZZ_CHECK(VORNStringTrimSpace(inPlace.data(), nullptr) == int(expected.size()));
    FUZZ_CHECK(inPlace.c_str() == expected);
    std::string source = text;
    std::unique_ptr<char[]> dst(new char[text.size() + 1]);
    FUZZ_CHECK(VORNStringTrimSpace(source.data(), dst.get()) == int(expected.size()));
    FUZZ_CHECK(dst.get() == expected && source == text);
}

void CheckRead(const char *key, int flags) {
    int need = VORNFileGetKeyValue(gPath.c_str(), key, nullptr, 0, flags);
    FUZZ_CHECK(need >= -1);
    if (need <= 0) return;

    // Exactly the size asked for: the value and its NUL.
    std::unique_ptr<char[]> exact(new char[size_t(need)]);
    FUZZ_CHECK(VORNFileGetKeyValue(gPath.c_str(), key, exact.get(), need, flags) == need);
    FUZZ_CHECK(exact[size_t(need) - 1] == '\0' && strlen(exact.get()) == size_t(need) - 1);

    // One byte less is refused and leaves the buffer as it was.
    size_t shortSize = size_t(need) - 1;
    std::unique_ptr<char[]> tooSmall(new char[shortSize + 1]);
    memset(tooSmall.get(), 'x', shortSize + 1);
    FUZZ_CHECK(VORNFileGetKeyValue(gPath.c_str(), key, tooSmall.get(), int(shortSize), flags) == -1);
    for (size_t i = 0; i < shortSize; ++i) FUZZ_CHECK(tooSmall[i] == 'x');
}

void CheckSet(const std::string &key, const std::string &value, const char *fmt, const std::string &expected,
              bool readsBack) {
    int set = VORNFileSetKeyValue(gPath.c_str(), key.c_str(), value.c_str(), fmt);
    if (key.empty()) {
        FUZZ_CHECK(set == -1);
        return;
    }
    // A regular file in a writable directory is always rewritten.
    FUZZ_CHECK(set == 1);
    CheckRead(key.c_str(), 0);
    if (!readsBack) return;
    // Later lines of the key were dropped, so both modes find the new line.
    for (int flags : {0, VORN_KV_LAST_MATCH}) {
        std::unique_ptr<char[]> buf(new char[expected.size() + 1]);
        FUZZ_CHECK(VORNFileGetKeyValue(gPath.c_str(), key.c_str(), buf.get(), int(expected.size() + 1), flags) ==
                   int(expected.size() + 1));
        FUZZ_CHECK(expected == buf.get());
    }
    FUZZ_CHECK(VORNFileCheckKeyValue(gPath.c_str(), key.c_str(), expected.c_str(), 0) == 1 ||
               expected.size() >= 512);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    std::string dir = fuzz::ScratchDir();
    gPath = dir + "/settings.conf";
    gFreshPath = dir + "/fresh.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    auto [keyLine, rest] = fuzz::SplitAt(input, '\n');
    auto [valueLine, content] = fuzz::SplitAt(rest, '\n');
    const std::string key = fuzz::CString(keyLine);
    const std::string value = fuzz::CString(valueLine);

    fuzz::WriteFile(gPath, content);
    if (key.empty()) {
        FUZZ_CHECK(VORNFileGetKeyValue(gPath.c_str(), "", nullptr, 0, 0) == -1);
    } else {
        CheckRead(key.c_str(), 0);
        CheckRead(key.c_str(), VORN_KV_LAST_MATCH);
        VORNFileCheckKeyValue(gPath.c_str(), key.c_str(), value.c_str(), 7);
    }
    for (const std::string &line : {std::string(keyLine), std::string(valueLine)}) {
        for (int flags : {0, VORN_MATCH_PREFIX, VORN_MATCH_SUFFIX, VORN_MATCH_PREFIX | VORN_MATCH_UPPER}) {
            VORNFileLineMatch(fuzz::CString(content).c_str(), line.c_str(), flags);
        }
    }

    CheckTrim(key);
    CheckTrim(value);

    const bool keyBack = KeyReadsBack(key);
    CheckSet(key, value, nullptr, value, keyBack && PlainValueReadsBack(value));
    // The quoted format keeps blanks and quotes inside the pair it adds.
    CheckSet(key, value, "%s=\"%s\"\n", value, keyBack && value.find('\n') == std::string::npos);

    // A missing file is made with the one line.
    unlink(gFreshPath.c_str());
    int made = VORNFileSetKeyValue(gFreshPath.c_str(), key.c_str(), value.c_str(), nullptr);
    FUZZ_CHECK(made == (key.empty() ? -1 : 1));
    if (keyBack && PlainValueReadsBack(value)) {
        std::unique_ptr<char[]> buf(new char[value.size() + 1]);
        FUZZ_CHECK(VORNFileGetKeyValue(gFreshPath.c_str(), key.c_str(), buf.get(), int(value.size() + 1), 0) ==
                   int(value.size() + 1));
        FUZZ_CHECK(value == buf.get());
    }
    return 0;
}
