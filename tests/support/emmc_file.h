// One file of the eMMC boot partition as a failed update run must give it
// back: its bytes, owner and mode, shown briefly when a comparison fails.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>

namespace tarqtest {

struct EmmcFile {
    std::string content;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const EmmcFile &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const EmmcFile &f) {
    return out << "{" << f.content.size() << " bytes, " << f.uid << ":" << f.gid << ", 0" << std::oct << f.mode
               << std::dec << "}";
}

}  // namespace tarqtest
