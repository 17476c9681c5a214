// The layout of a VORN_LIST block, shared by the list's operations.
//
// header | item pointers, growing up | free bytes | strings, packed down
// from the block's end. The block's last byte is always NUL and serves as
// the one empty text of every gap slot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tarqsdk/list.h"

namespace tarq::list {

constexpr int32_t kHeaderSize = static_cast<int32_t>(sizeof(VORN_LIST));
constexpr int32_t kSlotSize = static_cast<int32_t>(sizeof(char *));
static_assert(sizeof(VORN_LIST) == 4 * sizeof(int32_t) + 2 * sizeof(char *),
              "the item pointers follow the header directly");

inline char *BlockEnd(VORN_LIST *list) { return reinterpret_cast<char *>(list) + list->blocksize; }

// Empties the block and makes its last byte the shared empty text.
inline void ResetBlock(VORN_LIST *list) {
    list->count = 0;
    list->freebytes = list->blocksize - kHeaderSize;
    list->lowest = BlockEnd(list);
    list->empty = BlockEnd(list) - 1;
    *list->empty = '\0';
}

inline bool IsGap(const VORN_LIST *list, int index) { return list->items[index] == list->empty; }

}  // namespace tarq::list
