#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "list/list_layout.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_insert_at";

bool InsideBlock(const VORN_LIST *list, const char *s) {
    auto start = reinterpret_cast<uintptr_t>(list);
    auto at = reinterpret_cast<uintptr_t>(s);
    return at >= start && at - start < static_cast<uintptr_t>(list->blocksize);
}
}  // namespace

extern "C" int VORNListInsertAt(VORN_LIST **plist, int index, const char *s) {
    if (plist == nullptr || *plist == nullptr || s == nullptr || index < 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    VORN_LIST *list = *plist;
    size_t length = strlen(s);

    // A sorted list decides the place itself: in front of an equal item, or
    // at the insertion point.
    if (list->sortmode == VORN_LIST_SORT_STRCMP || list->sortmode == VORN_LIST_SORT_CASELESS) {
        int found = VORNListBinarySearch(list, list->count - 1, 0, s,
                                         list->sortmode == VORN_LIST_SORT_CASELESS ? 1 : 0);
        index = found >= 0 ? found : ~found;
    }

    // Past the end, every index between the old end and the new one becomes
    // a gap slot. Counted wide: neither a long text nor a far index may wrap.
    int64_t slots = index < list->count ? 1 : static_cast<int64_t>(index) - list->count + 1;
    int64_t needed = static_cast<int64_t>(length) + 1 + slots * tarq::list::kSlotSize;
    if (needed > INT32_MAX - tarq::list::kHeaderSize) {
        // No block this list can describe would hold it.
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A text that lies in this very block (an item read back from it) would
    // be freed with the block by the growth below; it is copied out first.
    tarq::UniqueMalloc<char> ownCopy;
    if (list->freebytes < needed && InsideBlock(list, s)) {
        ownCopy = tarq::MallocArray<char>(length + 1);
        if (!ownCopy) {
            VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(ownCopy.get(), s, length + 1);
        s = ownCopy.get();
    }
    while (list->freebytes < needed) {
        VORN_LIST *grown = VORNListExpand(list);
        if (grown == nullptr) {
            // The caller keeps the newest block that could be had, unchanged.
            VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
            return -1;
        }
        list = grown;
        *plist = list;
    }

    list->lowest -= length + 1;
    // The text may lie in this block's free bytes (an item read back before
    // a clear), where the copy can overlap it.
    memmove(list->lowest, s, length + 1);
    if (index < list->count) {
        memmove(&list->items[index + 1], &list->items[index],
                static_cast<size_t>(list->count - index) * sizeof(char *));
        list->count += 1;
    } else {
        for (int i = list->count; i < index; ++i) list->items[i] = list->empty;
        list->count = index + 1;
    }
    list->items[index] = list->lowest;
    list->freebytes -= static_cast<int32_t>(needed);
    return index;
}
