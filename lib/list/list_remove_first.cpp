/*
 * Takes the first string off a list; the general remove rejects an empty list itself.
 */
#include "internal/report.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_remove_first";
}

extern "C" const char *VORNListRemoveFirst(VORN_LIST *list) {
    if (list == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VORNListRemove(list, 0);
}
