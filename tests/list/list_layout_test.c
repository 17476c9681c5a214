/* The list's layout as a C program sees it, for list_test.cpp to hold
 * against the C++ view: the header declares the trailing item pointers in a
 * form of each language's own. */
#include <stddef.h>
#include <stdint.h>

#include "tarqsdk/list.h"

_Static_assert(offsetof(VORN_LIST, items) == 4 * sizeof(int32_t) + 2 * sizeof(char *),
               "the item pointers follow the header's fields directly");
_Static_assert(sizeof(VORN_LIST) == offsetof(VORN_LIST, items), "the header ends where the item pointers start");

size_t ListSizeInC(void) { return sizeof(VORN_LIST); }
size_t ListAlignInC(void) { return _Alignof(VORN_LIST); }
size_t ListItemsOffsetInC(void) { return offsetof(VORN_LIST, items); }
size_t ListEmptyOffsetInC(void) { return offsetof(VORN_LIST, empty); }
size_t ListItemSizeInC(void) { return sizeof(((VORN_LIST *)0)->items[0]); }
