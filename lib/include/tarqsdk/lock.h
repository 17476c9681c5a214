/* The per-thread table of the library's lock files. */
#ifndef TARQSDK_LOCK_H
#define TARQSDK_LOCK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_LOCK_DIR          "/run/tarqsdk/lock/"
#define VORN_LOCK_TABLE_ROWS   28

typedef struct _FILE_LOCK_ENTRY {
    FILE *stream;       /* open while this thread holds the file */
    const char *path;
    uint32_t mask;      /* 0 marks the end row */
    int32_t counter1;   /* zeroed whenever the table's files are closed */
    int32_t counter2;   /* zeroed only in a fork child */
} FILE_LOCK_ENTRY;

/* The rows followed by the end row, allocated as one zero-filled block. */
typedef struct _FILE_LOCK_TABLE {
    FILE_LOCK_ENTRY rows[VORN_LOCK_TABLE_ROWS + 1];
} FILE_LOCK_TABLE;

/* Threads: the table is per thread, so the functions below are safe from
 * several threads, each working on its own table; a table is never handed
 * to another thread. */
/* The calling thread's table, made on first use; it belongs to the thread
 * and is freed when the thread ends, never by the caller. NULL recording
 * VORN_ERR_OUT_OF_MEMORY, or VORN_ERR_CHILD_FAILED when the thread's table
 * cannot be kept. */
FILE_LOCK_TABLE *VORNFileLockTableGet(void);
/* Closes the lock files of the calling thread's table: 0, or -1 when the
 * table cannot be had (codes as VORNFileLockTableGet) or a close failed
 * (recording nothing; the row is cleared all the same). */
int VORNFileLockTableCloseAll(void);
/* The end of a thread's table: closes its files and frees it; NULL is
 * ignored. */
void VORNFileLockTableFree(FILE_LOCK_TABLE *table);
/* The fork child's handler and the set-up that registers it before main.
 * Neither reports a failure. The set-up has run once the program's main
 * starts; a later call does nothing, but is not safe while another thread
 * calls it too. */
void VORNFileLockTableAtforkChild(void);
void VORNFileLockTableInit(void);

#ifdef __cplusplus
}
#endif

#endif
