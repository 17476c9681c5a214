#include <string.h>

#include "tarqsdk/file.h"

extern "C" char *VORNStrSep(char **cursor, const char *delims) {
    if (cursor == nullptr || *cursor == nullptr || delims == nullptr) return nullptr;
    // strsep yields an empty token for every pair of adjacent delimiters;
    // callers want the next piece that holds something.
    char *token;
    do {
        token = strsep(cursor, delims);
    } while (token != nullptr && *token == '\0');
    return token;
}
