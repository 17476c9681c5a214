/* Child processes without a shell: fork with preparation flags, exec, popen,
 * and read/write calls that survive interrupting signals. */
#ifndef TARQSDK_PROC_H
#define TARQSDK_PROC_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a child is prepared before it runs its program, applied in the order
 * priority, environment, lock files, standard descriptors, other
 * descriptors, second fork, session, working directory, credentials. */
#define VORN_FORK_NULL_STDIO       0x001
#define VORN_FORK_CLOSE_LOCKS      0x002
#define VORN_FORK_CLOSE_FDS        0x004
#define VORN_FORK_PATH_ENV         0x008
#define VORN_FORK_CHDIR_ROOT       0x010
#define VORN_FORK_SETSID           0x020
#define VORN_FORK_DETACH           0x040
#define VORN_FORK_RESET_PRIORITY   0x080
#define VORN_FORK_RUN_AS_OWNER     0x100

/* Every VORNExec. */
#define VORN_FORK_EXEC_FLAGS       0xbb

typedef struct _VORN_POPEN_NODE {
    FILE *stream;
    pid_t pid;
    struct _VORN_POPEN_NODE *next;
} VORN_POPEN_NODE;

pid_t VORNProcFork(int flags);
int VORNProcExecl(const char *path, int flags, const char *arg, ...);
int VORNExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
pid_t VORNProcForkCloseIO(void);
FILE *VORNProcPopenV(const char *path, const char *mode, char *const argv[]);
FILE *VORNProcPopen(const char *path, const char *mode, const char *arg, ...);
int VORNProcPclose(FILE *stream);
ssize_t VORNProcRead(int fd, void *buf, size_t count);
ssize_t VORNProcWrite(int fd, const void *buf, size_t count);
char *VORNProcFgets(char *buf, int size, FILE *stream);
int VORNProcPidFileRead(const char *path);
int VORNProcAlive(pid_t pid);
void VORNProcPopenListLock(void);
void VORNProcPopenListUnlock(void);
void VORNProcPopenInit(void);

#ifdef __cplusplus
}
#endif

#endif
