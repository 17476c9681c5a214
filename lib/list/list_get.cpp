/*
 * Returns the text at index, owned by the list ("" for a gap slot), valid until an insertion grows
 * the block; NULL recording VORN_ERR_BAD_PARAMETER.
 */
#include "internal/report.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_get";
}

extern "C" const char *VORNListGet(const VORN_LIST *list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->items[index];
}
