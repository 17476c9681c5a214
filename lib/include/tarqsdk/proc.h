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

/* In the parent the child's pid, in the child 0; -1 recording
 * VORN_ERR_FORK_FAILED when the fork fails. With VORN_FORK_DETACH the parent
 * waits for the intermediate child and gets 1, or -1 (recording nothing)
 * when that child did not end with 0. */
pid_t VORNProcFork(int flags);
/* Runs path with the arguments up to the first NULL in a child prepared by
 * flags and waits for it: its exit code 0..255 (255 also when it could not
 * be started), 0 when someone else reaped it, or -1 recording
 * VORN_ERR_CHILD_FAILED (fork or wait failed, the child was killed by a
 * signal). VORNExec is VORNProcExecl(path, VORN_FORK_EXEC_FLAGS, a1..a4). */
int VORNProcExecl(const char *path, int flags, const char *arg, ...);
int VORNExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
/* fork with the child's standard descriptors on "/dev/null": the pid in the
 * parent, 0 in the child, -1 recording VORN_ERR_FORK_FAILED. */
pid_t VORNProcForkCloseIO(void);
/* A stream connected to path run with argv (NULL-terminated) or with the
 * arguments up to the first NULL; mode as for the popen of the C library,
 * plus the letters B, E, e, p. The caller closes it with VORNProcPclose,
 * never fclose. NULL recording VORN_ERR_BAD_PARAMETER (a NULL argument, a
 * bad mode), VORN_ERR_SYSTEM (no pipe), VORN_ERR_OUT_OF_MEMORY,
 * VORN_ERR_FORK_FAILED or VORN_ERR_OPEN_FAILED. A child that cannot run
 * path exits with 127. */
FILE *VORNProcPopenV(const char *path, const char *mode, char *const argv[]);
FILE *VORNProcPopen(const char *path, const char *mode, const char *arg, ...);
/* Closes the stream and waits for its child: the raw wait status (as
 * waitpid gives it), 0 when someone else reaped the child, or -1 recording
 * VORN_ERR_BAD_PARAMETER (NULL) or VORN_ERR_PCLOSE_FAILED (not a stream of
 * VORNProcPopen, left open; or the wait failed, the stream closed). */
int VORNProcPclose(FILE *stream);
/* read and write, started again when a signal interrupts them: their result;
 * -1 with errno as they left it, or recording VORN_ERR_BAD_PARAMETER for a
 * negative fd, a NULL buf or a count of 0. */
ssize_t VORNProcRead(int fd, void *buf, size_t count);
ssize_t VORNProcWrite(int fd, const void *buf, size_t count);
/* fgets that reads on after an interrupting signal: buf, or NULL at the end
 * of the stream with nothing read, on a read error, or recording
 * VORN_ERR_BAD_PARAMETER for a NULL buf or stream or a size not above 0. */
char *VORNProcFgets(char *buf, int size, FILE *stream);
/* The number at the start of the file, 0 when it holds none, -1 for a NULL
 * path or a file that cannot be opened. Records nothing. */
int VORNProcPidFileRead(const char *path);
/* 1 when a process pid exists (also one this process may not signal), else
 * 0 (also for a pid not above 0). Records nothing. */
int VORNProcAlive(pid_t pid);
/* The lock of the list of streams handed out by VORNProcPopenV, and its
 * set-up, which runs before main. None of them fails. */
void VORNProcPopenListLock(void);
void VORNProcPopenListUnlock(void);
void VORNProcPopenInit(void);

#ifdef __cplusplus
}
#endif

#endif
