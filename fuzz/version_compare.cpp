// The comparison of dotted version texts ("6.2.beta", "5.2.1").
//
// Input: the two texts, one per line. Each comparison is also made the other
// way round and of a text with itself.
#include <stdint.h>

#include <string>
#include <string_view>

#include "support/private_root.h"
#include "updater.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [first, second] = fuzz::SplitAt(std::string_view(reinterpret_cast<const char *>(data), size), '\n');
    const std::string a = fuzz::CString(first);
    const std::string b = fuzz::CString(second);

    int ab = UPDTVersionStringCompare(a.c_str(), b.c_str());
    int ba = UPDTVersionStringCompare(b.c_str(), a.c_str());
    FUZZ_CHECK(ab == -1 || ab == 0 || ab == 1);
    FUZZ_CHECK(ba == -ab);
    FUZZ_CHECK(UPDTVersionStringCompare(a.c_str(), a.c_str()) == 0);
    UPDTParseInt32(a.c_str());
    return 0;
}
