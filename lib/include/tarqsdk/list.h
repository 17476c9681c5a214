/* VORN_LIST: a growable list of copied strings kept in one heap block. */
#ifndef TARQSDK_LIST_H
#define TARQSDK_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_LIST_MIN_SIZE        512
#define VORN_LIST_SORT_NONE       0
#define VORN_LIST_SORT_STRCMP     1
#define VORN_LIST_SORT_CASELESS   16

/* The header is followed in the same block by the item pointers (growing
 * up), the free bytes, and the strings packed down from the block's end.
 * ISO C++ has no flexible array member; g++ and clang++ take C's as an
 * extension, with the same layout, which __extension__ lets them accept
 * under -pedantic. */
#ifdef __cplusplus
__extension__
#endif
typedef struct _VORN_LIST {
    int32_t blocksize;
    int32_t count;
    int32_t freebytes;
    int32_t sortmode;
    char *lowest;
    char *empty;
    char *items[];
} VORN_LIST;

VORN_LIST *VORNListAlloc(int size);
void VORNListFree(VORN_LIST *list);
void VORNListClear(VORN_LIST *list);
const char *VORNListGet(const VORN_LIST *list, int index);
int VORNListInsertAt(VORN_LIST **plist, int index, const char *s);
int VORNListAppend(VORN_LIST **plist, const char *s);
int VORNListPrepend(VORN_LIST **plist, const char *s);
const char *VORNListRemove(VORN_LIST *list, int index);
const char *VORNListRemoveFirst(VORN_LIST *list);
const char *VORNListRemoveLast(VORN_LIST *list);
int VORNListFind(const VORN_LIST *list, const char *s);
int VORNListDump2Str(const VORN_LIST *list, const char *sep, char *buf, int size);
int VORNListBinarySearch(const VORN_LIST *list, int high, int low, const char *s, int caseless);
VORN_LIST *VORNListExpand(VORN_LIST *list);

#ifdef __cplusplus
}
#endif

#endif
