#include "tarqsdk/credentials.h"

// Group 1 on a program file marks it as one that runs with its owner's
// identity for a while only; the owner is not part of the rule.
extern "C" int CredentialsIsTemporaryGroup(uid_t /*uid*/, gid_t gid) { return gid == 1 ? 1 : 0; }
