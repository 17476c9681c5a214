// The room that the boot images' install and their way back take on the
// boot partition, and the block counts they rest on. Internal to the update
// program's boot-image files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bootimages {

// A file of the boot partition that the install writes, and the bytes it
// will hold; 0 for a file that the install removes.
struct InstallChange {
    std::string name;
    off_t bytes;
};

// Whether the partition mounted at UPDT_BOOT_MOUNT has room, by its own
// allocator's word, for the install's changes and for the old files' way
// back after all or any part of them. Changes nothing that stays. Logs why
// not: the bytes needed and the bytes free, or the failure that kept the
// room from being measured.
bool InstallFits(const std::vector<InstallChange> &changes);

// The blocks of `blockSize` that an ext2 file of `dataBlocks` data blocks
// takes with the indirect blocks that map them.
unsigned long long Ext2FileBlocks(unsigned long long dataBlocks, unsigned long blockSize);

// The blocks of `blockSize` that a file of `bytes` takes on a file system
// that cannot allocate ahead: on the ext family (`ext`) exactly, elsewhere
// a count that errs on the side of more.
unsigned long long MappedFileBlocks(off_t bytes, unsigned long blockSize, bool ext);

}  // namespace bootimages
