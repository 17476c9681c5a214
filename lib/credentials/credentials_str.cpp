#include <string>

#include "tarqsdk/credentials.h"

// The string forms for C++ callers: the text stops at the first NUL, as the
// C forms read it.

int DoResetCredentialsByNameStr(const std::string &name, bool temporary) {
    return DoResetCredentialsByName(name.c_str(), temporary);
}

int ResetCredentialsByNameStr(const std::string &name, bool temporary) {
    return ResetCredentialsByName(name.c_str(), temporary);
}

int DoResetCredentialsByExecutableStr(const std::string &path, int followLinks) {
    return DoResetCredentialsByExecutable(path.c_str(), followLinks);
}

int ResetCredentialsByExecutableStr(const std::string &path, int followLinks) {
    return ResetCredentialsByExecutable(path.c_str(), followLinks);
}
