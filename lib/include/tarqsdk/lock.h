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

FILE_LOCK_TABLE *VORNFileLockTableGet(void);
int VORNFileLockTableCloseAll(void);
void VORNFileLockTableFree(FILE_LOCK_TABLE *table);
void VORNFileLockTableAtforkChild(void);
void VORNFileLockTableInit(void);

#ifdef __cplusplus
}
#endif

#endif
