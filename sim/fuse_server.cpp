/*
 * Starts a FUSE server in a forked child and supplies two helpers that device file systems use as
 * callbacks. StartFuseServer forks. The child builds a three-word argument vector with the fsname
 * and subtype, creates and mounts the file system, writes one byte to a close-on-exec pipe, and
 * then serves requests until it is killed. The parent blocks on that pipe: one byte means the
 * mount is in place, and no byte means the child gave up and exited.
 */
#include "fuse_server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "sandbox_util.h"

namespace sim {

void StartFuseServer(const std::string &mountPoint, const fuse_operations &ops, const std::string &name,
                     const std::string &subtype, void *data) {
    MakeDirs(mountPoint);
    int ready[2];
    Check(pipe2(ready, O_CLOEXEC) == 0, name + ": pipe");
    pid_t server = fork();
    Check(server >= 0, name + ": fork");
    if (server == 0) {
        // The child is sent SIGKILL when its parent goes, so the server cannot outlive the process
        // that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        std::string program = "tarq-" + name;
        std::string names = "fsname=tarq-" + name + ",subtype=" + subtype;
        std::vector<char *> argv = {program.data(), const_cast<char *>("-o"), names.data(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, argv.data());
        fuse *fs = fuse_new(&args, &ops, sizeof ops, data);
        if (fs == nullptr || fuse_mount(fs, mountPoint.c_str()) != 0) _exit(1);
        char ok = 1;
        WriteAll(ready[1], &ok, 1);
        close(ready[1]);
        fuse_loop(fs);
        _exit(0);
    }
    // The parent must close its own write end, or the read below would never see end-of-file when
    // the child exits without writing.
    close(ready[1]);
    char ok = 0;
    bool started = ReadAll(ready[0], &ok, 1);
    close(ready[0]);
    if (!started) {
        // Reaps the child that failed to mount before the error is thrown.
        waitpid(server, nullptr, 0);
        errno = EIO;
        Check(false, name + ": the file system did not start");
    }
}

void *UncachedInit(fuse_conn_info *, fuse_config *cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

bool RootAttributes(const char *path, struct stat *st) {
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") != 0) return false;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return true;
}

}  // namespace sim
