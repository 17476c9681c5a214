/*
 * Finds the index of an item equal to s byte for byte, or -1: by binary search on a strcmp-sorted
 * list, else by scanning the slots in order, giving the first match.
 */
#include <string.h>

#include "internal/report.h"
#include "list/list_layout.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_find";
}

extern "C" int VORNListFind(const VORN_LIST *list, const char *s) {
    // A caseless list has no exact match to offer.
    if (list == nullptr || s == nullptr || list->sortmode == VORN_LIST_SORT_CASELESS) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    if (list->sortmode == VORN_LIST_SORT_STRCMP) {
        int found = VORNListBinarySearch(list, list->count - 1, 0, s, 0);
        // A negative search result is an insertion point, not a match.
        return found >= 0 ? found : -1;
    }
    for (int i = 0; i < list->count; ++i) {
        // Gap slots point at the shared empty byte and are skipped, so "" matches only an inserted
        // empty item.
        if (!tarq::list::IsGap(list, i) && strcmp(list->items[i], s) == 0) return i;
    }
    return -1;
}
