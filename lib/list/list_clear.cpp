#include "list/list_layout.h"
#include "tarqsdk/list.h"

namespace {
// The name this file goes by, though nothing here fails.
[[maybe_unused]] constexpr char kSourceFile[] = "list_clear";
}  // namespace

extern "C" void VORNListClear(VORN_LIST *list) {
    if (list == nullptr) return;
    // Later insertions overwrite the old texts; the size, the sort mode and
    // the shared empty byte stay as they are.
    tarq::list::ResetBlock(list);
}
