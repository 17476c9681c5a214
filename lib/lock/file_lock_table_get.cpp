#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <cstdint>

#include "internal/report.h"
#include "tarqsdk/lock.h"

namespace {
constexpr char kSourceFile[] = "file_lock_table_get";

struct LockFile {
    const char *path;
    uint32_t mask;
};

// The order is the order lock operations search in, not the order of the
// bits; 0x1 to 0x8 belong to no file.
constexpr LockFile kLockFiles[VORN_LOCK_TABLE_ROWS] = {
    {VORN_LOCK_DIR "lock_tarqinfo", 0x00000800},
    {VORN_LOCK_DIR "lock_pw", 0x00000010},
    {VORN_LOCK_DIR "lock_gr", 0x00000020},
    {VORN_LOCK_DIR "lock_rc", 0x00000080},
    {VORN_LOCK_DIR "lock_host", 0x00000100},
    {VORN_LOCK_DIR "lock_smb", 0x00000040},
    {VORN_LOCK_DIR "lock_exports", 0x00000200},
    {VORN_LOCK_DIR "lock_nw", 0x00000400},
    {VORN_LOCK_DIR "lock_apple", 0x00001000},
    {VORN_LOCK_DIR "lock_snmp", 0x00002000},
    {VORN_LOCK_DIR "lock_win", 0x00004000},
    {VORN_LOCK_DIR "lock_tapebkp", 0x00008000},
    {VORN_LOCK_DIR "lock_connect", 0x00010000},
    {VORN_LOCK_DIR "lock_usbidmap", 0x00020000},
    {VORN_LOCK_DIR "lock_duseruid", 0x00040000},
    {VORN_LOCK_DIR "lock_dusergid", 0x00080000},
    {VORN_LOCK_DIR "lock_fstab", 0x00100000},
    {VORN_LOCK_DIR "lock_hotswap", 0x00200000},
    {VORN_LOCK_DIR "lock_space", 0x00400000},
    {VORN_LOCK_DIR "lock_ttys1", 0x00800000},
    {VORN_LOCK_DIR "lock_srvmgr", 0x01000000},
    {VORN_LOCK_DIR "lock_tarqmount", 0x02000000},
    {VORN_LOCK_DIR "lock_lunbkptask", 0x04000000},
    {VORN_LOCK_DIR "lock_lunbkp_env", 0x08000000},
    {VORN_LOCK_DIR "lock_pkg", 0x10000000},
    {VORN_LOCK_DIR "lock_ftp_currlog", 0x20000000},
    {VORN_LOCK_DIR "lock_sshd_refernce", 0x40000000},  // the file's name, misspelt as deployed
    {VORN_LOCK_DIR "lock_sftp_currlog", 0x80000000},
};

// Without a key of our own, pthread_getspecific would read whatever another
// library keeps under the same number and hand it out as a lock table.
bool gKeyCreated = false;

void FreeTableAtThreadEnd(void *table) {
    VORNFileLockTableFree(static_cast<FILE_LOCK_TABLE *>(table));
}

// Runs before main so that every thread, including ones started by other
// constructors later on, finds the key in place.
__attribute__((constructor)) void InitAtStartUp() { VORNFileLockTableInit(); }

}  // namespace

extern "C" {

pthread_key_t gFileLockTableKey;

FILE_LOCK_TABLE *VORNFileLockTableGet(void) {
    if (!gKeyCreated) {
        errno = EINVAL;
        VORN_LOG(LOG_ERR, "Failed to set thread specific data (%m)");
        VORN_RECORD(VORN_ERR_CHILD_FAILED);
        return nullptr;
    }
    if (void *existing = pthread_getspecific(gFileLockTableKey)) {
        return static_cast<FILE_LOCK_TABLE *>(existing);
    }
    auto *table = static_cast<FILE_LOCK_TABLE *>(calloc(1, sizeof(FILE_LOCK_TABLE)));
    if (table == nullptr) {
        VORN_LOG(LOG_ERR, "Failed to create lock table (%m)");
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
        table->rows[i].path = kLockFiles[i].path;
        table->rows[i].mask = kLockFiles[i].mask;
    }
    table->rows[VORN_LOCK_TABLE_ROWS].path = "";

    int rc = pthread_setspecific(gFileLockTableKey, table);
    if (rc != 0) {
        errno = rc;  // the thread library reports through its result, %m reads errno
        VORN_LOG(LOG_ERR, "Failed to set thread specific data (%m)");
        VORN_RECORD(rc == ENOMEM ? VORN_ERR_OUT_OF_MEMORY : VORN_ERR_CHILD_FAILED);
        VORNFileLockTableFree(table);
        return nullptr;
    }
    return table;
}

int VORNFileLockTableCloseAll(void) {
    FILE_LOCK_TABLE *table = VORNFileLockTableGet();
    if (table == nullptr) return -1;
    int result = 0;
    // counter2 survives: only a fork child starts it over.
    for (FILE_LOCK_ENTRY *row = table->rows; row->mask != 0; ++row) {
        row->counter1 = 0;
        if (row->stream != nullptr) {
            // The descriptor is gone whatever fclose answers; keeping the
            // pointer would close it a second time later.
            if (fclose(row->stream) != 0) result = -1;
            row->stream = nullptr;
        }
    }
    return result;
}

void VORNFileLockTableFree(FILE_LOCK_TABLE *table) {
    if (table == nullptr) return;
    for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
        if (table->rows[i].stream != nullptr) fclose(table->rows[i].stream);
    }
    // A thread that frees its own table must not have it freed again when it
    // ends. At thread end the value is already cleared, so this is a no-op.
    if (gKeyCreated && pthread_getspecific(gFileLockTableKey) == table) {
        pthread_setspecific(gFileLockTableKey, nullptr);
    }
    free(table);
}

void VORNFileLockTableAtforkChild(void) {
    if (!gKeyCreated) return;
    // Only the forking thread lives on in the child; its table is the only
    // one to visit, and a thread without one gets none here.
    auto *table = static_cast<FILE_LOCK_TABLE *>(pthread_getspecific(gFileLockTableKey));
    if (table == nullptr) return;
    for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
        FILE_LOCK_ENTRY &row = table->rows[i];
        if (row.stream != nullptr) {
            fclose(row.stream);
            row.stream = nullptr;
        }
        row.counter1 = 0;
        row.counter2 = 0;
    }
}

void VORNFileLockTableInit(void) {
    // A second key would orphan every table stored under the first, and a
    // second handler would run twice in every child.
    static bool initialised = false;
    if (initialised) return;
    initialised = true;
    // Both calls report through their result, while %m reads errno.
    int rc = pthread_key_create(&gFileLockTableKey, FreeTableAtThreadEnd);
    if (rc != 0) {
        errno = rc;
        VORN_LOG(LOG_ERR, "Failed to create key (%m)");
    } else {
        gKeyCreated = true;
    }
    rc = pthread_atfork(nullptr, nullptr, VORNFileLockTableAtforkChild);
    if (rc != 0) {
        errno = rc;
        VORN_LOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}

}  // extern "C"
