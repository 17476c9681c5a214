#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "file_get_key_value";

// Grows buf to hold size bytes; keeps it as it was when that fails.
bool Reserve(tarq::UniqueMalloc<char> &buf, size_t &capacity, size_t size) {
    if (size <= capacity) return true;
    char *grown = static_cast<char *>(realloc(buf.get(), size));
    if (grown == nullptr) return false;
    (void)buf.release();
    buf.reset(grown);
    capacity = size;
    return true;
}
}  // namespace

extern "C" int VORNFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags) {
    // An empty key would be the key text of every blank line.
    if (path == nullptr || key == nullptr || key[0] == '\0' || flags < 0 || (buf == nullptr && size != 0)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    tarq::UniqueFile file(fopen(path, "r"));
    if (!file) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }

    char *rawLine = nullptr;
    size_t lineCapacity = 0;
    tarq::ScopeExit freeLine([&rawLine] { free(rawLine); });
    tarq::UniqueMalloc<char> probe;
    size_t probeCapacity = 0;
    // The line that decides the answer; its value is copied out only at the
    // end, so a value that does not fit, or a later line without a value in
    // last-match mode, leaves the caller's buffer as it was.
    tarq::UniqueMalloc<char> winner;
    const char *value = nullptr;
    int result = 0;

    ssize_t length;
    while ((length = getline(&rawLine, &lineCapacity, file.get())) >= 0) {
        // The key test cuts the line it is given, so it works on a copy.
        if (!Reserve(probe, probeCapacity, size_t(length) + 1)) {
            VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(probe.get(), rawLine, size_t(length) + 1);
        if (!VORNFileLineKeyMatch(probe.get(), key)) continue;

        winner.reset(std::exchange(rawLine, nullptr));
        lineCapacity = 0;
        char *cursor = winner.get();
        VORNStrSep(&cursor, "=");
        char *text = VORNStrSep(&cursor, "\n");
        if (text != nullptr) {
            result = VORNStringTrimSpace(text, nullptr) + 1;
            value = text;
        } else {
            // A matching line without a value makes the key read as absent,
            // in last-match mode too.
            result = 0;
            value = nullptr;
        }
        if (!(flags & VORN_KV_LAST_MATCH)) break;
    }
    file.reset();

    if (buf != nullptr && result > size) {
        VORN_RECORD(VORN_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        VORN_RECORD(VORN_ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (buf != nullptr) memcpy(buf, value, size_t(result));
    return result;
}
