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

/* Threads: the functions keep no state of their own and are safe from
 * several threads on different lists. One list is not locked: while one
 * thread changes it (insertion, removal, clearing, expanding, freeing), no
 * other thread may use it or a text read from it; threads that only read
 * it (get, find, search, dump) may do so at the same time. A sorted list
 * with VORN_LIST_SORT_CASELESS compares with the shared root collator
 * (unicode.h). */
/* A new empty list in a block of size bytes (at least VORN_LIST_MIN_SIZE),
 * or NULL recording VORN_ERR_OUT_OF_MEMORY. The caller releases it with
 * VORNListFree. It starts unsorted (VORN_LIST_SORT_NONE), and no function
 * sets the sort mode: the caller stores VORN_LIST_SORT_STRCMP or
 * VORN_LIST_SORT_CASELESS in its sortmode field, while it is empty, since
 * items already there are not sorted then; any other value is unsorted. */
VORN_LIST *VORNListAlloc(int size);
/* Releases the block and every text in it; NULL is ignored. */
void VORNListFree(VORN_LIST *list);
/* Removes every item, keeping the block, its size and its sort mode; NULL is
 * ignored. Texts read before are overwritten by later insertions. */
void VORNListClear(VORN_LIST *list);
/* The text of item index ("" for a gap slot), owned by the list; NULL
 * recording VORN_ERR_BAD_PARAMETER for a NULL list or an index outside
 * 0..count-1. */
const char *VORNListGet(const VORN_LIST *list, int index);

/* Insertion: each stores a copy of s and returns the index it went to, or -1
 * recording VORN_ERR_BAD_PARAMETER (NULL plist, *plist or s; a negative
 * index) or VORN_ERR_OUT_OF_MEMORY (the block cannot grow). A sorted list
 * chooses the index itself; an index beyond the end fills the slots between
 * with gaps. When the block is too small it is replaced by a bigger one,
 * stored in *plist: every other copy of the old pointer and every text read
 * from it is then invalid (also when the insertion fails after growing). */
int VORNListInsertAt(VORN_LIST **plist, int index, const char *s);
int VORNListAppend(VORN_LIST **plist, const char *s);
int VORNListPrepend(VORN_LIST **plist, const char *s);

/* Removal: the removed item's text, still inside the block and valid until
 * the block is cleared, replaced or freed; NULL recording
 * VORN_ERR_BAD_PARAMETER for a NULL or empty list or an index outside
 * 0..count-1. */
const char *VORNListRemove(VORN_LIST *list, int index);
const char *VORNListRemoveFirst(VORN_LIST *list);
const char *VORNListRemoveLast(VORN_LIST *list);

/* The index of an item equal to s (strcmp), or -1: recording nothing when
 * there is none, VORN_ERR_BAD_PARAMETER for a NULL argument or a list sorted
 * VORN_LIST_SORT_CASELESS. */
int VORNListFind(const VORN_LIST *list, const char *s);
/* Joins the items with sep into buf (size bytes, zero-filled first) and
 * returns the text's length; -1 recording VORN_ERR_BAD_PARAMETER (a NULL
 * argument, size not above 0) or VORN_ERR_STRING_TOO_LONG (buf then holds
 * the items that fitted, terminated). */
int VORNListDump2Str(const VORN_LIST *list, const char *sep, char *buf, int size);
/* Search of the sorted slots low..high: the index of an item equal to s, or
 * the ones' complement of where s would go (-1 also for a NULL argument or
 * high -1). Records nothing of its own. */
int VORNListBinarySearch(const VORN_LIST *list, int high, int low, const char *s, int caseless);
/* A copy of the list in a block of twice the size, which frees the old one;
 * NULL recording VORN_ERR_BAD_PARAMETER (NULL list) or
 * VORN_ERR_OUT_OF_MEMORY, the old list then untouched. */
VORN_LIST *VORNListExpand(VORN_LIST *list);

#ifdef __cplusplus
}
#endif

#endif
