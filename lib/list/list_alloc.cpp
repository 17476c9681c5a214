/*
 * Allocates an empty, unsorted list as one malloc'ed block, freed with VORNListFree; NULL
 * recording VORN_ERR_OUT_OF_MEMORY.
 */
#include <stdlib.h>

#include "internal/report.h"
#include "list/list_layout.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_alloc";
}

extern "C" VORN_LIST *VORNListAlloc(int size) {
    // Smaller requests are raised to the minimum, since the one block holds the header, the item
    // pointers and the texts.
    if (size < VORN_LIST_MIN_SIZE) size = VORN_LIST_MIN_SIZE;
    auto *list = static_cast<VORN_LIST *>(malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->blocksize = size;
    list->sortmode = VORN_LIST_SORT_NONE;
    tarq::list::ResetBlock(list);
    return list;
}
