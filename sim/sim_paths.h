// Where the simulated appliance keeps what its stand-ins read.
#pragma once

namespace sim {

// The partition table the sfdisk stand-in answers from.
inline constexpr char kPartitionTable[] = "/run/sim/partitions";

}  // namespace sim
