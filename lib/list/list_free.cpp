#include <stdlib.h>

#include "tarqsdk/list.h"

namespace {
// The name this file goes by, though nothing here fails.
[[maybe_unused]] constexpr char kSourceFile[] = "list_free";
}  // namespace

extern "C" void VORNListFree(VORN_LIST *list) { free(list); }
