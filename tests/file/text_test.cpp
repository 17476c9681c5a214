/*
 * Tests the text helpers that the key/value file code builds on: splitting text into tokens,
 * trimming blanks and quotes, matching a line's key text, and finding a pattern in a line. Each
 * test calls a helper directly. It checks the returned value and, for refused input, the error
 * code and helper name that the call records. Refusals are mostly checked without clearing the
 * error state first, so those checks only hold if the failing call records its own code.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarqsdk/error.h"
#include "tarqsdk/file.h"

namespace {

void ExpectRecorded(int code, const char *file) {
    EXPECT_EQ(VORNErrorCodeGet(), code);
    EXPECT_STREQ(VORNErrorFileGet(), file);
}

// A copy: the tokenizer cuts the text it walks.
// cppcheck-suppress passedByValue ; it is written through data()
std::vector<std::string> Tokens(std::string text, const char *delims) {
    std::vector<std::string> out;
    // VORNStrSep moves cursor past each token it returns. After the last token it sets cursor to
    // null, and the loop ends at the first null return. Empty tokens are never returned, so "a,,b"
    // yields "a" then "b".
    char *cursor = text.data();
    while (char *token = VORNStrSep(&cursor, delims)) out.emplace_back(token);
    return out;
}

TEST(StrSepTest, YieldsOnlyNonEmptyTokens) {
    EXPECT_EQ(Tokens("a,,b", ","), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Tokens(",,a=b;;c,", ",;"), (std::vector<std::string>{"a=b", "c"}));
    EXPECT_TRUE(Tokens(",,,", ",").empty());
    EXPECT_TRUE(Tokens("", ",").empty());

    // Traced on "a,b": the first call returns "a" and leaves cursor at "b". The second returns "b"
    // and nulls cursor. Any further call returns null, as do a null cursor pointer and null
    // delimiters.
    char text[] = "a,b";
    char *cursor = text;
    EXPECT_STREQ(VORNStrSep(&cursor, ","), "a");
    EXPECT_STREQ(cursor, "b");
    EXPECT_STREQ(VORNStrSep(&cursor, ","), "b");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(VORNStrSep(&cursor, ","), nullptr);
    EXPECT_EQ(VORNStrSep(nullptr, ","), nullptr);
    cursor = text;
    EXPECT_EQ(VORNStrSep(&cursor, nullptr), nullptr);
}

struct TrimCase {
    std::string in;
    std::string out;
};

TEST(StringTrimSpaceTest, TrimsBlanksThenOnePairOfQuotes) {
    const std::vector<TrimCase> cases = {
        {"  value \t\r\n", "value"},
        {"\t \r\n ", ""},
        {"", ""},
        {"\"", "\""},
        {"\"\"", ""},
        {" \" a  b \" ", " a  b "},
        {"\"open", "\"open"},
        {"\"\"x\"\"", "\"x\""},
        {"in side", "in side"},
    };
    // Each case is run three ways: in place with no destination, with the source itself as
    // destination, and into a separate buffer. Only in the last way must the source stay as it
    // was. Just one outer pair of quotes is removed, so "\"\"x\"\"" gives "\"x\"", while a lone
    // quote or an unclosed one is kept.
    for (const auto &c : cases) {
        std::string inPlace = c.in;
        EXPECT_EQ(VORNStringTrimSpace(inPlace.data(), nullptr), int(c.out.size())) << c.in;
        EXPECT_STREQ(inPlace.c_str(), c.out.c_str()) << c.in;

        std::string same = c.in;
        EXPECT_EQ(VORNStringTrimSpace(same.data(), same.data()), int(c.out.size())) << c.in;
        EXPECT_STREQ(same.c_str(), c.out.c_str()) << c.in;

        std::string source = c.in;
        // The buffer is one byte longer than the input, so an untrimmed input still fits with its
        // NUL. The '#' filler would show in the result if the NUL were not written.
        std::string dst(c.in.size() + 1, '#');
        EXPECT_EQ(VORNStringTrimSpace(source.data(), dst.data()), int(c.out.size())) << c.in;
        EXPECT_STREQ(dst.c_str(), c.out.c_str()) << c.in;
        EXPECT_EQ(source, c.in);
    }
}

TEST(StringTrimSpaceTest, RefusesADestinationInsideTheSource) {
    EXPECT_EQ(VORNStringTrimSpace(nullptr, nullptr), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "string_trim_space");

    char text[16] = "  ab  ";
    // Offsets 1 and 3 and the NUL itself at offset 6 all lie inside the source, so each is refused
    // before any byte moves.
    for (size_t offset : {size_t(1), size_t(3), strlen(text)}) {
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNStringTrimSpace(text, text + offset), -1) << offset;
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "string_trim_space");
        EXPECT_STREQ(text, "  ab  ");
    }
    // Past the terminating NUL the bytes are no longer the source's.
    EXPECT_EQ(VORNStringTrimSpace(text, text + strlen(text) + 1), 2);
    // The NUL right after "  ab  " is kept, so the trimmed "ab" (length 2) reads back from one
    // byte past it.
    EXPECT_STREQ(text + strlen(text) + 1, "ab");
}

struct KeyLine {
    std::string line;
    const char *key;
    int match;
};

TEST(FileLineKeyMatchTest, MatchesTheTrimmedKeyText) {
    // A line's key text runs up to the first '=' after any leading '=', trimmed like a value. It
    // must equal the key exactly, case included. A '#' or ';' in the first byte makes a comment,
    // but an indented one does not. "===" has an empty key text and still does not match "".
    const std::vector<KeyLine> cases = {
        {"name=value\n", "name", 1},
        {"  name \t= value\n", "name", 1},
        {"name\n", "name", 1},
        {"name", "name", 1},
        {"==name=value", "name", 1},
        {"\"name\"=value", "name", 1},
        {"Name=value", "name", 0},
        {"names=value", "name", 0},
        // The key texts are the keys: only the comment rule says no.
        {"#name=value", "#name", 0},
        {";k=2", ";k", 0},
        {"#", "#", 0},
        {" #name=value", "#name", 1},
        {" ;k=2", ";k", 1},
        {"===", "", 0},
        {"a=name", "name", 0},
    };
    for (const auto &c : cases) {
        std::string line = c.line;
        EXPECT_EQ(VORNFileLineKeyMatch(line.data(), c.key), c.match) << c.line;
    }
}

TEST(FileLineKeyMatchTest, CutsTheLineAfterItsKeyText) {
    char line[] = "==key=value=x";
    // On "==key=value=x" a match puts NUL in byte 0 and in the '=' after the key. So the key text
    // starts at offset 2 and the value, with its own '=' kept, at offset 6.
    ASSERT_EQ(VORNFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "");
    EXPECT_STREQ(line + 2, "key");
    EXPECT_STREQ(line + 6, "value=x");

    EXPECT_EQ(VORNFileLineKeyMatch(nullptr, "key"), 0);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_line_key_match");
    EXPECT_EQ(VORNFileLineKeyMatch(line, nullptr), 0);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_line_key_match");
}

struct MatchCase {
    const char *line;
    const char *pattern;
    int flags;
    int match;
};

TEST(FileLineMatchTest, FindsThePatternWhereAsked) {
    const std::vector<MatchCase> cases = {
        {"update.tgz", "date", 0, 1},
        {"update.tgz", "Date", 0, 0},
        {"update.tgz", "", 0, 1},
        {"update.tgz", "update", VORN_MATCH_PREFIX, 1},
        {"update.tgz", "date", VORN_MATCH_PREFIX, 0},
        {"date-update", "date", VORN_MATCH_PREFIX, 1},
        {"update.tgz", ".tgz", VORN_MATCH_SUFFIX, 1},
        {"update.tgz\n", ".tgz", VORN_MATCH_SUFFIX, 1},
        {"a.tgz\nb", ".tgz", VORN_MATCH_SUFFIX, 1},
        {"update.tgz.bak", ".tgz", VORN_MATCH_SUFFIX, 0},
        {"gz", ".tgz", VORN_MATCH_SUFFIX, 0},
        // The beginning wins when both are asked for.
        {"update.tgz", "update", VORN_MATCH_PREFIX | VORN_MATCH_SUFFIX, 1},
        {"update.tgz", ".tgz", VORN_MATCH_PREFIX | VORN_MATCH_SUFFIX, 0},
        // Comment lines never match.
        {"#update.tgz", "update", 0, 0},
        {";update.tgz", "", 0, 0},
        {" #update.tgz", "update", 0, 1},
        {"Update.TGZ", "update.tgz", VORN_MATCH_UPPER, 1},
        {"Update.TGZ", "UPDATE", VORN_MATCH_UPPER | VORN_MATCH_PREFIX, 1},
        {"Update.tgz\n", ".TGZ", VORN_MATCH_UPPER | VORN_MATCH_SUFFIX, 1},
        {"stra\xc3\x9f" "e", "STRASSE", VORN_MATCH_UPPER, 1},
        // U+0149 upper-cases to two characters of three bytes: the
        // upper-case forms are longer than the texts and must still be
        // compared whole.
        {"x\xc5\x89y", "\xc5\x89", VORN_MATCH_UPPER, 1},
        {"x\xc5\x89y", "\xca\xbcNY", VORN_MATCH_UPPER | VORN_MATCH_SUFFIX, 1},
        {"abc", "\xc5\x89", VORN_MATCH_UPPER, 0},
        {"x\xc5\x89y", "z", VORN_MATCH_UPPER, 0},
        {"x\xc5\x89y", "", VORN_MATCH_UPPER, 1},
    };
    // A suffix is looked for before the first newline, so "a.tgz\nb" ends in ".tgz". With both
    // flags, only the prefix test is made.
    for (const auto &c : cases) {
        EXPECT_EQ(VORNFileLineMatch(c.line, c.pattern, c.flags), c.match)
            << "'" << c.line << "' '" << c.pattern << "' " << c.flags;
    }
}

TEST(FileLineMatchTest, RefusesBadArgumentsAndUnreadableText) {
    EXPECT_EQ(VORNFileLineMatch(nullptr, "a", 0), 0);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_line_match");
    EXPECT_EQ(VORNFileLineMatch("a", nullptr, 0), 0);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_line_match");
    EXPECT_EQ(VORNFileLineMatch("a", "a", -1), 0);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_line_match");
    // Bytes that are not UTF-8 have no upper-case form.
    EXPECT_EQ(VORNFileLineMatch("a\xff", "a", VORN_MATCH_UPPER), 0);
    EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_UNICODE);
    // Without upper-casing the bytes are compared as they are, so the non-UTF-8 byte is no
    // obstacle and "a" is found.
    EXPECT_EQ(VORNFileLineMatch("a\xff", "a", 0), 1);
}

}  // namespace
