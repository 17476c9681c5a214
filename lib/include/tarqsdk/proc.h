/* Child processes without a shell: fork with preparation flags, exec, popen,
 * and read/write calls that survive interrupting signals. */
#ifndef TARQSDK_PROC_H
#define TARQSDK_PROC_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a child is prepared before it runs its program (VORNProcFork,
 * VORNProcExecl), one bit each; other bits are ignored. The child applies
 * them in this order, whatever order they are given in, and goes on when
 * a step fails:
 *   VORN_FORK_RESET_PRIORITY  nice value 0
 *   VORN_FORK_PATH_ENV        an environment of only PATH, as the caller
 *                             had it (none when the caller had no PATH)
 *   VORN_FORK_CLOSE_LOCKS     closes the lock files of the forking thread's
 *                             lock table (lock.h)
 *   VORN_FORK_NULL_STDIO      "/dev/null" on descriptors 0, 1 and 2 (they
 *                             stay as inherited when it cannot be opened)
 *   VORN_FORK_CLOSE_FDS       the lock files as VORN_FORK_CLOSE_LOCKS, then
 *                             every descriptor from 3 up
 *   VORN_FORK_DETACH          forks again: the intermediate child exits 0
 *                             at once and the grandchild, no child of the
 *                             caller, goes on
 *   VORN_FORK_SETSID          a new session
 *   VORN_FORK_CHDIR_ROOT      working directory "/"
 *   VORN_FORK_RUN_AS_OWNER    VORNProcExecl only, just before the exec: the
 *                             program file's owner's ids
 *                             (DoResetCredentialsByExecutable(path, 1)); when
 *                             refused, the program is not run (exit 255)
 * With VORN_FORK_DETACH the session and the working directory are the
 * grandchild's. */
#define VORN_FORK_NULL_STDIO       0x001
#define VORN_FORK_CLOSE_LOCKS      0x002
#define VORN_FORK_CLOSE_FDS        0x004
#define VORN_FORK_PATH_ENV         0x008
#define VORN_FORK_CHDIR_ROOT       0x010
#define VORN_FORK_SETSID           0x020
#define VORN_FORK_DETACH           0x040
#define VORN_FORK_RESET_PRIORITY   0x080
#define VORN_FORK_RUN_AS_OWNER     0x100

/* Every VORNExec: VORN_FORK_RESET_PRIORITY, VORN_FORK_PATH_ENV,
 * VORN_FORK_CLOSE_LOCKS, VORN_FORK_NULL_STDIO, VORN_FORK_SETSID and
 * VORN_FORK_CHDIR_ROOT. */
#define VORN_FORK_EXEC_FLAGS       0xbb

typedef struct _VORN_POPEN_NODE {
    FILE *stream;
    pid_t pid;
    struct _VORN_POPEN_NODE *next;
} VORN_POPEN_NODE;

/* In the parent the child's pid, in the child 0; -1 recording
 * VORN_ERR_FORK_FAILED when the fork fails. With VORN_FORK_DETACH the parent
 * waits for the intermediate child and gets 1, or -1 (recording nothing)
 * when that child did not end with 0. Flushes every stdio output stream
 * first. Safe from several threads, with the child of a program that has
 * other threads bound by the usual rules after fork (see VORNProcExecl). */
pid_t VORNProcFork(int flags);
/* Runs path with the arguments up to the first NULL in a child prepared by
 * flags and waits for it: its exit code 0..255 (255 also when it could not
 * be started), 0 when someone else reaped it, or -1 recording
 * VORN_ERR_CHILD_FAILED (fork or wait failed, the child was killed by a
 * signal). VORNExec is VORNProcExecl(path, VORN_FORK_EXEC_FLAGS, a1..a4).
 *
 * The program's argv, unlike execl's, is built by the library: argv[0] is
 * path itself, then the arguments in order up to the first NULL. So
 * VORNProcExecl("/bin/cp", flags, "-f", "a", "b", NULL) runs /bin/cp with
 * argv {"/bin/cp", "-f", "a", "b"}; passing the program's name again as the
 * first argument would hand it to the program as an argument. The path is
 * run as given (execv: no search of PATH). The environment is the caller's,
 * or what VORN_FORK_PATH_ENV leaves.
 *
 * While a caller's SIGCHLD action has SA_NOCLDWAIT, the call clears that
 * flag until the child is reaped and then sets it again: the action is the
 * process's, so calls from two threads at once may set it back late.
 * Otherwise safe from several threads; what the child runs before the exec
 * (the steps of the flags, a log line when the second fork fails) is not
 * all safe after a fork from a program with other threads, which may be
 * holding the system log's lock or the environment's at that moment. */
int VORNProcExecl(const char *path, int flags, const char *arg, ...);
int VORNExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
/* fork with the child's standard descriptors on "/dev/null": the pid in the
 * parent, 0 in the child, -1 recording VORN_ERR_FORK_FAILED. Safe from
 * several threads (the child of a program with other threads is bound by
 * the usual rules after fork). */
pid_t VORNProcForkCloseIO(void);
/* A stream connected to the program path. The caller closes it with
 * VORNProcPclose, never fclose. NULL recording VORN_ERR_BAD_PARAMETER (a
 * NULL argument, a bad mode), VORN_ERR_SYSTEM (no pipe),
 * VORN_ERR_OUT_OF_MEMORY, VORN_ERR_FORK_FAILED or VORN_ERR_OPEN_FAILED. A
 * child that cannot run path exits with 127.
 *
 * argv: VORNProcPopenV hands argv (NULL-terminated) to the program as it
 * is, so its element 0 is normally path; VORNProcPopen builds it as
 * VORNProcExecl does, path as argv[0] and then the arguments up to the
 * first NULL. path is run as given, without a shell and without a search
 * of PATH, with the caller's environment.
 *
 * mode: letters in any order, repetitions allowed, exactly one of "r" and
 * "w":
 *   "r"  the stream reads the child's standard output
 *   "w"  the stream writes the child's standard input
 *   "B"  with "r": the child's standard error goes into the stream too
 *   "E"  with "r": only the child's standard error goes into the stream,
 *        its standard output to "/dev/null" (of "B" and "E" the later
 *        letter counts; with "w" neither does anything)
 *   "e"  the stream's descriptor stays close-on-exec; without "e" it is
 *        inheritable, so programs the caller starts later hold it too
 *   "p"  the child takes the program file's owner's ids before the exec
 *        (DoResetCredentialsByExecutable(path, 1)); when refused, it exits
 *        127
 * Whatever is not the pipe of the child's descriptors 0, 1 and 2 is
 * "/dev/null" (or stays as inherited when that cannot be opened). The
 * child closes the descriptors of the other streams the library handed out
 * and has not closed yet.
 *
 * Safe from several threads: the list of open streams is the process's
 * and locked. A program whose other threads start programs of their own
 * while a stream is made without "e" lets them inherit it, so its child
 * may never see the end of its input: such a program uses "e". */
FILE *VORNProcPopenV(const char *path, const char *mode, char *const argv[]);
FILE *VORNProcPopen(const char *path, const char *mode, const char *arg, ...);
/* Closes the stream and waits for its child: the raw wait status (as
 * waitpid gives it), 0 when someone else reaped the child, or -1 recording
 * VORN_ERR_BAD_PARAMETER (NULL) or VORN_ERR_PCLOSE_FAILED (not a stream of
 * VORNProcPopen, left open; or the wait failed, the stream closed). Safe
 * from several threads, each closing its own streams. */
int VORNProcPclose(FILE *stream);
/* The calls from here to VORNProcAlive keep no state and are safe from
 * several threads. */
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
 * set-up, which runs before main. None of them fails. The lock is a spin
 * lock, not reentrant: a caller that takes it gives it back before any
 * other call of this header. */
void VORNProcPopenListLock(void);
void VORNProcPopenListUnlock(void);
void VORNProcPopenInit(void);

#ifdef __cplusplus
}
#endif

#endif
