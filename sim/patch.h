// Unpacked update patches and boot partitions as the appliance's build system
// makes them, with "checksum.tarq" lines written by our checksum tool.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sandbox.h"

namespace sim {

using KeyValues = std::map<std::string, std::string>;

// key="value" lines, as the appliance's configuration files hold them.
std::string KeyValueText(const KeyValues &values);

// "checksum.tarq" data lines for the files (path relative to their directory
// -> content), in this order: the "-o 3" line of our checksum tool, size plus
// the sample's offset, and the sample's sum.
std::string ChecksumLines(const std::map<std::string, std::string> &files);

struct Patch {
    std::string dir = "/upd@te";
    KeyValues version;                         // "VERSION"; empty: none
    std::map<std::string, std::string> files;  // path relative to dir -> content
    std::string bootloaderScript;              // "uboot_do_upd.sh"; empty: none
    std::string program;                       // host path of the update program, as "updater"
    // "updater_manutil": -1 none; else it writes its arguments, one a line,
    // to kPatchToolRecord and exits with this status.
    int patchToolExit = -1;
    bool noFlashUpdate = false;                // "noflashupdate"
    std::set<std::string> unlisted;            // files "checksum.tarq" leaves out
    bool checksumFile = true;                  // false: no "checksum.tarq"
    // Text added as it is after the generated lines of "checksum.tarq":
    // lines a build system would never write.
    std::string extraChecksumText;
};

inline constexpr char kPatchToolRecord[] = "/tmp/updater_manutil.args";

// A patch of the new release: "VERSION", the boot images, the bootloader,
// "hda1.tgz" (xz data), the package archives and the two further archives.
Patch DefaultPatch(const KeyValues &version);

// The patch's files for Scenario::files, "checksum.tarq" with a line for
// every file but itself and the unlisted ones. Throws std::runtime_error.
std::vector<FileSpec> BuildPatch(const Patch &patch);

// The old boot images an eMMC boot partition holds.
std::map<std::string, std::string> OldBootImages();

// The eMMC boot partition "/dev/sda4": a file system of `fs` (ext2 as the
// appliance makes it) with the images and their "checksum.tarq".
BlockDevice EmmcBootPartition(const std::map<std::string, std::string> &images = OldBootImages(),
                              FsKind fs = FsKind::Ext2);

}  // namespace sim
