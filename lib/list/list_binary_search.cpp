#include <stdint.h>
#include <string.h>

#include "tarqsdk/list.h"
#include "tarqsdk/unicode.h"

namespace {
// The name this file goes by, though nothing here fails.
[[maybe_unused]] constexpr char kSourceFile[] = "list_binary_search";
}  // namespace

extern "C" int VORNListBinarySearch(const VORN_LIST *list, int high, int low, const char *s, int caseless) {
    if (list == nullptr || s == nullptr || high == -1) return -1;
    while (low <= high) {
        int mid = static_cast<int>((int64_t{low} + high) / 2);
        int c = caseless ? VORNUnicodeUTF8StrCaseCmp(s, list->items[mid]) : strcmp(s, list->items[mid]);
        // A comparison that failed gives the current lower bound as the place.
        if (caseless && c == -2) return ~low;
        if (c < 0) {
            high = mid - 1;
        } else if (c == 0) {
            return mid;
        } else {
            low = mid + 1;
        }
    }
    return ~low;
}
