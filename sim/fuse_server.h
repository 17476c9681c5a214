// A FUSE file system of the simulated appliance, served from a child process
// of the sandbox's init until the sandbox ends.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse.h>
#include <sys/stat.h>

#include <string>

namespace sim {

// Mounts a file system with `ops` at mountPoint, its context's private data
// being `data`; the server child lives until it is killed. Returns once the
// mount is in place; throws std::runtime_error naming `name` when it is not.
void StartFuseServer(const std::string &mountPoint, const fuse_operations &ops, const std::string &name,
                     const std::string &subtype, void *data);

// The `init` of a device's file system: nothing cached, data or attributes,
// so every reader sees the device as it is now. Keeps the private data.
void *UncachedInit(fuse_conn_info *, fuse_config *cfg);

// Fills st for the root directory and returns true when path names it;
// otherwise st is zeroed for the caller to fill, and the result is false.
bool RootAttributes(const char *path, struct stat *st);

}  // namespace sim
