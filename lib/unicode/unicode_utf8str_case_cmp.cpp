#include <stdint.h>
#include <unicode/ucol.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/unicode.h"
#include "unicode/unicode_upper_utf8.h"

namespace {
constexpr char kSourceFile[] = "unicode_utf8str_case_cmp";
}

extern "C" int VORNUnicodeUTF8StrCaseCmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *collator = VORNUnicodeOpenCollator();
    if (collator == nullptr) return -2;

    // Both sides are upper-cased first, so letter case never decides the
    // order; accents and other marks still do, at the collator's strength.
    auto upperCase = [](const char *text, tarq::UniqueMalloc<UChar> &upper) {
        int32_t length = 0;
        tarq::unicode::UpperStatus status = tarq::unicode::UpperCaseUTF8(text, upper, length);
        if (status == tarq::unicode::UpperStatus::kRecorded) return false;
        if (status != tarq::unicode::UpperStatus::kOk) {
            VORN_RECORD(tarq::unicode::UpperStatusCode(status));
            return false;
        }
        return true;
    };
    tarq::UniqueMalloc<UChar> upperA;
    tarq::UniqueMalloc<UChar> upperB;
    // b is only looked at once a went through.
    if (!upperCase(a, upperA) || !upperCase(b, upperB)) return -2;

    switch (ucol_strcoll(collator, upperA.get(), -1, upperB.get(), -1)) {
        case UCOL_LESS:
            return -1;
        case UCOL_EQUAL:
            return 0;
        default:
            return 1;
    }
}
