#include <stdint.h>
#include <string.h>

#include "internal/report.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_dump2str";
}

extern "C" int VORNListDump2Str(const VORN_LIST *list, const char *sep, char *buf, int size) {
    if (list == nullptr || sep == nullptr || buf == nullptr || size <= 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        VORN_LOG(LOG_ERR, "Parameter error");
        return -1;
    }
    // Zero-filled first, so whatever was joined before a refusal stays a
    // terminated string.
    memset(buf, 0, static_cast<size_t>(size));
    size_t sepLength = strlen(sep);
    int64_t total = 0;
    for (int i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        size_t itemLength = strlen(item);
        size_t add = itemLength + (i > 0 ? sepLength : 0);
        if (add >= static_cast<size_t>(size) || total + static_cast<int64_t>(add) >= size) {
            VORN_RECORD(VORN_ERR_STRING_TOO_LONG);
            return -1;
        }
        // The buffer was zero-filled and the test above leaves its last byte
        // alone, so the joined text stays terminated.
        if (i > 0 && sepLength > 0) {
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): terminated by the zero fill
            memcpy(buf + total, sep, sepLength);
            total += static_cast<int64_t>(sepLength);
        }
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): terminated by the zero fill
        memcpy(buf + total, item, itemLength);
        total += static_cast<int64_t>(itemLength);
    }
    return static_cast<int>(total);
}
