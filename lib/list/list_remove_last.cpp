/*
 * Takes the last string off a list; an empty list gives index -1, which the general remove
 * rejects.
 */
#include "internal/report.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_remove_last";
}

extern "C" const char *VORNListRemoveLast(VORN_LIST *list) {
    if (list == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VORNListRemove(list, list->count - 1);
}
