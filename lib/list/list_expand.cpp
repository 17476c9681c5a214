#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal/report.h"
#include "list/list_layout.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_expand";
}

extern "C" VORN_LIST *VORNListExpand(VORN_LIST *list) {
    if (list == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The size is an int32 in the header: a block that cannot double within
    // it cannot grow.
    if (list->blocksize > INT32_MAX / 2) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int32_t size = list->blocksize * 2;
    auto *grown = static_cast<VORN_LIST *>(malloc(static_cast<size_t>(size)));
    if (grown == nullptr) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    grown->blocksize = size;
    grown->sortmode = list->sortmode;
    tarq::list::ResetBlock(grown);

    // Re-packing in slot order puts item 0 at the block's end again and
    // leaves the bytes of removed items behind.
    for (int i = 0; i < list->count; ++i) {
        if (tarq::list::IsGap(list, i)) {
            grown->items[i] = grown->empty;
        } else {
            size_t length = strlen(list->items[i]);
            grown->lowest -= length + 1;
            memcpy(grown->lowest, list->items[i], length + 1);
            grown->items[i] = grown->lowest;
            grown->freebytes -= static_cast<int32_t>(length + 1);
        }
        grown->freebytes -= tarq::list::kSlotSize;
    }
    grown->count = list->count;
    free(list);
    return grown;
}
