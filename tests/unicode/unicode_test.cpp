#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "tarqsdk/error.h"
#include "tarqsdk/unicode.h"

namespace {

void ExpectRecorded(int code, const char *file) {
    EXPECT_EQ(VORNErrorCodeGet(), code);
    EXPECT_STREQ(VORNErrorFileGet(), file);
}

struct UpperCase {
    const char *name;
    std::string src;
    std::string upper;
};

TEST(UnicodeUTF8StrUpperTest, FollowsFullCaseMapping) {
    const UpperCase cases[] = {
        {"ascii", "Hello, world 42", "HELLO, WORLD 42"},
        {"sharp s: one letter becomes two", "stra\xC3\x9F" "e", "STRASSE"},
        {"ligature fi: three bytes become two", "\xEF\xAC\x81", "FI"},
        {"n preceded by apostrophe grows by a byte", "\xC5\x89", "\xCA\xBC" "N"},
        {"one unit becomes three", "\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},
        {"accented letters keep their marks", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char dst[64];
        memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(VORNUnicodeUTF8StrUpper(c.src.c_str(), dst, sizeof dst), static_cast<int>(c.upper.size()));
        EXPECT_EQ(std::string(dst), c.upper);
        // Asking for the length only touches nothing.
        EXPECT_EQ(VORNUnicodeUTF8StrUpper(c.src.c_str(), nullptr, 0), static_cast<int>(c.upper.size()));
    }
}

TEST(UnicodeUTF8StrUpperTest, StoresOnlyAResultThatFitsWhole) {
    char dst[8];
    // U+0149 upper-cases to three bytes: three bytes of room leave no space
    // for the NUL, so the caller gets "" and the length it needs.
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(VORNUnicodeUTF8StrUpper("\xC5\x89", dst, 3), 3);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(VORNUnicodeUTF8StrUpper("\xC5\x89", dst, 4), 3);
    EXPECT_STREQ(dst, "\xCA\xBC" "N");

    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(VORNUnicodeUTF8StrUpper("abc", dst, 0), 3);
    EXPECT_EQ(dst[0], 'Z');

    EXPECT_EQ(VORNUnicodeUTF8StrUpper("", dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(VORNUnicodeUTF8StrUpper("", nullptr, 0), 0);
}

TEST(UnicodeUTF8StrUpperTest, RefusesBadArgumentsAndInvalidText) {
    char dst[8];
    EXPECT_EQ(VORNUnicodeUTF8StrUpper(nullptr, dst, sizeof dst), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "unicode_utf8str_upper");
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNUnicodeUTF8StrUpper("a", dst, -1), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "unicode_utf8str_upper");
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNUnicodeUTF8StrUpper("a", nullptr, 4), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "unicode_utf8str_upper");

    for (const char *bad : {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        VORNErrorSet(0, nullptr, 0);
        memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(VORNUnicodeUTF8StrUpper(bad, dst, sizeof dst), -1);
        ExpectRecorded(VORN_ERR_UNICODE, "unicode_utf8str_upper");
    }
}

TEST(UnicodeUTF16StrUpperTest, GrowsTheBufferWhenTheResultIsLonger) {
    struct Case {
        const char *name;
        std::vector<UChar> src;
        int32_t capacity;
        std::vector<UChar> upper;
    } cases[] = {
        {"fits with its NUL", {'a', 'b'}, 3, {'A', 'B'}},
        // U+0390 becomes three units: a buffer of three has no room for the NUL.
        {"no room for the NUL", {0x0390}, 3, {0x0399, 0x0308, 0x0301}},
        {"overflow", {0x00DF, 0x00DF, 'x'}, 1, {'S', 'S', 'S', 'S', 'X'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UChar> src = c.src;
        src.push_back(0);
        auto *buf = static_cast<UChar *>(malloc(c.capacity * sizeof(UChar)));
        ASSERT_NE(buf, nullptr);
        int length = VORNUnicodeUTF16StrUpper(src.data(), &buf, c.capacity);
        ASSERT_EQ(length, static_cast<int>(c.upper.size()));
        EXPECT_EQ(std::vector<UChar>(buf, buf + length), c.upper);
        EXPECT_EQ(buf[length], 0);
        free(buf);
    }
}

// The buffer is the front of a larger allocation filled with a non-zero
// pattern, so a missing terminator or a unit written past the capacity shows
// in any build. A result of exactly `capacity` units leaves no room for its
// NUL and must come back in a grown buffer, terminated; one unit less must fit
// where it is, with nothing past the capacity touched.
TEST(UnicodeUTF16StrUpperTest, TerminatesAResultThatFillsTheBuffer) {
    constexpr UChar kSentinel = 0xA5A5;
    constexpr int32_t kSlack = 8;
    struct Case {
        const char *name;
        std::vector<UChar> src;
        int32_t capacity;
        std::vector<UChar> upper;
    } cases[] = {
        {"empty text in one unit", {}, 1, {}},
        {"fits with its NUL", {'a', 'b'}, 3, {'A', 'B'}},
        {"fills the buffer", {'a', 'b', 'c'}, 3, {'A', 'B', 'C'}},
        {"one unit fills one unit", {'a'}, 1, {'A'}},
        {"a longer result that just fits", {0x0390}, 4, {0x0399, 0x0308, 0x0301}},
        {"grows to fill the buffer", {0x0390}, 3, {0x0399, 0x0308, 0x0301}},
        {"grows to fill a larger buffer", {0x00DF, 0x00DF, 'x'}, 5, {'S', 'S', 'S', 'S', 'X'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UChar> src = c.src;
        src.push_back(0);
        const int32_t units = c.capacity + kSlack;
        auto *buf = static_cast<UChar *>(malloc(units * sizeof(UChar)));
        ASSERT_NE(buf, nullptr);
        std::fill(buf, buf + units, kSentinel);
        UChar *const before = buf;

        const int length = VORNUnicodeUTF16StrUpper(src.data(), &buf, c.capacity);
        ASSERT_EQ(length, static_cast<int>(c.upper.size()));
        EXPECT_EQ(std::vector<UChar>(buf, buf + length), c.upper);
        EXPECT_EQ(buf[length], 0);
        if (length < c.capacity) {
            // Fits: same buffer, and the caller's memory past it untouched.
            EXPECT_EQ(buf, before);
            EXPECT_EQ(std::vector<UChar>(buf + c.capacity, buf + units), std::vector<UChar>(kSlack, kSentinel));
        }
        free(buf);
    }
}

TEST(UnicodeUTF16StrUpperTest, RefusesBadArguments) {
    const UChar src[] = {'a', 0};
    UChar *buf = static_cast<UChar *>(malloc(4 * sizeof(UChar)));
    UChar *none = nullptr;
    struct Case {
        const char *name;
        const UChar *src;
        UChar **pdst;
        int32_t capacity;
    } cases[] = {
        {"no text", nullptr, &buf, 4},
        {"no buffer address", src, nullptr, 4},
        {"no buffer", src, &none, 4},
        {"no capacity", src, &buf, 0},
        {"negative capacity", src, &buf, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNUnicodeUTF16StrUpper(c.src, c.pdst, c.capacity), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "unicode_utf16str_upper");
    }
    EXPECT_EQ(none, nullptr);
    free(buf);
}

TEST(UnicodeUTF8StrCaseCmpTest, IgnoresCaseButNotMarks) {
    struct Case {
        const char *a;
        const char *b;
        int result;
    } cases[] = {
        {"volume1", "VOLUME1", 0},
        {"Stra\xC3\x9F" "e", "STRASSE", 0},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},
        {"", "", 0},
        {"apple", "Banana", -1},
        {"Banana", "apple", 1},
        {"", "a", -1},
        // Marks still count, and collation order is not byte order.
        {"e", "\xC3\xA9", -1},
        {"\xC3\xA9", "f", -1},
        {"a10", "A9", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
        EXPECT_EQ(VORNUnicodeUTF8StrCaseCmp(c.a, c.b), c.result);
    }
}

TEST(UnicodeUTF8StrCaseCmpTest, FailsWithMinusTwo) {
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "unicode_utf8str_case_cmp");
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNUnicodeUTF8StrCaseCmp("a", nullptr), -2);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "unicode_utf8str_case_cmp");

    for (auto [a, b] : {std::pair{"\xFF", "a"}, std::pair{"a", "b\xFE"}}) {
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNUnicodeUTF8StrCaseCmp(a, b), -2);
        ExpectRecorded(VORN_ERR_UNICODE, "unicode_utf8str_case_cmp");
    }
}

TEST(UnicodeOpenCollatorTest, OpensTheRootCollatorOnce) {
    UCollator *first = VORNUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(VORNUnicodeOpenCollator(), first);
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_STREQ(ucol_getLocaleByType(first, ULOC_ACTUAL_LOCALE, &status), "root");
    EXPECT_TRUE(U_SUCCESS(status));
}

// What threads that open the collator at the same moment get: "1" when all
// got the one kept and compared with it, else what went wrong.
std::string OpenAtOnce() {
    constexpr size_t kThreads = 8;
    std::barrier start(kThreads);
    std::vector<UCollator *> opened(kThreads);
    std::vector<int> compared(kThreads, 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            opened[i] = VORNUnicodeOpenCollator();
            compared[i] = VORNUnicodeUTF8StrCaseCmp("Straße", "STRASSE");
        });
    }
    for (auto &t : threads) t.join();
    const std::set<UCollator *> distinct(opened.begin(), opened.end());
    std::string text = std::to_string(distinct.size());
    if (*distinct.begin() == nullptr) text += ", one NULL";
    if (VORNUnicodeOpenCollator() != opened[0]) text += ", another one kept";
    if (std::count(compared.begin(), compared.end(), 0) != int(kThreads)) text += ", a comparison failed";
    return text;
}

// Threads of a fresh process, where no collator is open yet, open it at the
// same moment: all get the one that is kept, and each compares with it, so
// none holds a collator that another closed.
TEST(UnicodeOpenCollatorTest, ThreadsOpeningAtOnceShareOneCollator) {
    // Re-executed, so that the collator this test process opened is not
    // inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string outcome = OpenAtOnce();
            fprintf(stderr, "collators: %s\n", outcome.c_str());
            _exit(outcome == "1" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "collators: 1");
}

TEST(UnicodeMemoryTest, ReportsAllocationFailures) {
    tarqtest::RunSandboxed({}, [] {
        // Opened while memory is plentiful, so only the working buffers can fail.
        ASSERT_NE(VORNUnicodeOpenCollator(), nullptr);
        std::string big(64u << 20, 'a');
        // Upper-casing U+0390 triples every unit, which forces the buffer to grow.
        std::vector<UChar> wide(32u << 20, 0x0390);
        wide.push_back(0);
        auto *buf = static_cast<UChar *>(malloc(4 * sizeof(UChar)));
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): the assertion returns only when buf is null
        ASSERT_NE(buf, nullptr);
        UChar *const before = buf;

        tarqtest::WithScarceMemory([&] {
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNUnicodeUTF8StrUpper(big.c_str(), nullptr, 0), -1);
            ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "unicode_utf8str_upper");

            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNUnicodeUTF8StrCaseCmp("a", big.c_str()), -2);
            ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "unicode_utf8str_case_cmp");

            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNUnicodeUTF16StrUpper(wide.data(), &buf, 4), -1);
            ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "unicode_utf16str_upper");
            // The caller's buffer is still there, still the caller's to free.
            EXPECT_EQ(buf, before);
        });
        free(buf);
        EXPECT_EQ(VORNUnicodeUTF8StrCaseCmp("a", "A"), 0);
    });
}

}  // namespace
