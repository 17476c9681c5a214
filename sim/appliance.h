// One appliance with a running system and an unpacked update patch, described
// once and turned into a sandbox scenario: the tests and the demo start from
// it and change what they are about.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "patch.h"
#include "sandbox.h"

namespace sim {

// By default: a running system of build 5644 (5.2) on a non-RAID model, a
// patch for build 7300 (6.0) of the same model in its upd@te directory, a
// system partition with room for it, and one roomy internal volume.
struct Appliance {
    std::string updateDir = "/upd@te";
    KeyValues model = {{"unique", "tarq_ds114"}};  // "/etc.defaults/tarqinfo.conf"
    KeyValues system = {{"majorversion", "5"},     // "/etc.defaults/VERSION"; empty: none
                        {"minorversion", "2"},
                        {"buildphase", "0"},
                        {"productversion", "5.2"},
                        {"buildnumber", "5644"}};
    KeyValues patch = {{"unique", "tarq_ds114"},  // the patch's "VERSION"
                       {"majorversion", "6"},
                       {"minorversion", "0"},
                       {"buildphase", "0"},
                       {"productversion", "6.0"},
                       {"buildnumber", "7300"},
                       {"extractsize", "100000"},
                       {"packageextractsize", "1000"},
                       {"indexdbextractsize", "100"},
                       {"tarqhdpackimgextractsize", "100"}};
    bool hasPatchVersion = true;
    // 2490368 KB of system partition.
    std::vector<Partition> partitions = {{"/dev/sda", 1, "/dev/sda1 2048 4982783 4980736 fd Linux raid autodetect"}};
    std::vector<Volume> volumes = {{"/volume1", 64ull << 20}};
    std::vector<BlockDevice> blockDevices;
    bool installed = true;
    // A model that boots from eMMC: "support_emmc_boot" and the boot
    // partition "/dev/sda4" with the old images.
    bool emmcBoot = false;
    // The file system of that partition.
    FsKind emmcFs = FsKind::Ext2;
    // The boot flash with its six partitions; none: no flash devices.
    std::optional<Flash> flash = DefaultFlash();
    // The update program's file on the host, placed in the upd@te directory
    // as "updater"; empty: not placed.
    std::string program;

    Scenario ToScenario() const;
    std::string ProgramPath() const { return updateDir + "/updater"; }
};

}  // namespace sim
