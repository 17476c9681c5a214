/*
 * Builds the sandbox Scenario that an Appliance describes. The system and patch VERSION files and
 * the program bind are added only when set.
 */
#include "appliance.h"

namespace sim {

Scenario Appliance::ToScenario() const {
    Scenario s;
    s.modelConf = model;
    if (!system.empty()) s.files.push_back({"/etc.defaults/VERSION", KeyValueText(system)});
    if (hasPatchVersion) s.files.push_back({updateDir + "/VERSION", KeyValueText(patch)});
    if (!program.empty()) s.binds.push_back({program, ProgramPath()});
    s.partitions = partitions;
    s.volumes = volumes;
    s.blockDevices = blockDevices;
    s.installed = installed;
    s.flash = flash;
    // The eMMC flag and boot partition go into the copies held in s, so the Appliance's own model
    // and blockDevices are left as they are.
    if (emmcBoot) {
        s.modelConf["support_emmc_boot"] = "yes";
        s.blockDevices.push_back(EmmcBootPartition(OldBootImages(), emmcFs));
    }
    return s;
}

}  // namespace sim
