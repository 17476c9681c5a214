#include "tarqsdk/conf.h"

// Read once per process: the model does not change while it runs. The
// static is initialised once, and a thread that calls while another reads
// the file waits for that answer instead of seeing one not yet stored.
extern "C" int TARQConfSupportRaid(void) {
    static const int supportRaid = TARQConfKeyIsYes("supportraid");
    return supportRaid;
}
