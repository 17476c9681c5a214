/*
 * Inserts a string at the front of a list, at index 0, through the general insert.
 */
#include "internal/report.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_prepend";
}

extern "C" int VORNListPrepend(VORN_LIST **plist, const char *s) {
    if (plist == nullptr || *plist == nullptr || s == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    return VORNListInsertAt(plist, 0, s);
}
