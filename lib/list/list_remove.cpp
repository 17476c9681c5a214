#include <string.h>

#include "internal/report.h"
#include "list/list_layout.h"
#include "tarqsdk/list.h"

namespace {
constexpr char kSourceFile[] = "list_remove";
}

extern "C" const char *VORNListRemove(VORN_LIST *list, int index) {
    if (list == nullptr || list->count == 0 || index < 0 || index >= list->count) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Only the pointer slot comes back to the free bytes; the text stays in
    // place, readable by the caller, until the block is re-packed or cleared.
    const char *taken = list->items[index];
    list->count -= 1;
    list->freebytes += tarq::list::kSlotSize;
    memmove(&list->items[index], &list->items[index + 1],
            static_cast<size_t>(list->count - index) * sizeof(char *));
    return taken;
}
