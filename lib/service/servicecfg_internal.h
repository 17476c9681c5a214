// What the service configuration's source files share: one way to read a
// configuration file that tells a malformed file from one that could not be
// read, the validation of a parsed base file, and an owner for JSON values.
#pragma once

#include <json-c/json.h>

#include <memory>

namespace tarq::service {

// How reading a configuration file ended. Only Malformed says anything about
// the file's content; the other failures say nothing about it, so a file in
// one of those states must be neither replaced nor moved aside.
enum class FileState {
    Ok,          // parsed (or, from validation: valid)
    Missing,     // not there
    Unreadable,  // there, but it could not be opened or read
    NoMemory,    // memory ran out while reading or parsing it
    Malformed,   // read whole, but not a JSON value (or, from validation: a rule failed)
};

// Reads and parses the file at path as json-c's file reader does: the first
// JSON value in it counts, whatever follows it. Unlike that reader, the end of
// the file ends a value, so that a bare number reads the same with or without
// a newline after it. On Ok *root holds a new reference, of any JSON type;
// otherwise *root is NULL.
FileState LoadFile(const char *path, json_object **root);

// Validates what LoadFile gave for path against the rules of base files,
// logging and recording why it is not valid. Ok when it is.
FileState ValidateLoaded(const char *path, FileState loaded, json_object *root);

// Reads path again and validates it; the checks of TARQServiceCfgValidate
// without the argument check.
FileState ValidateFile(const char *path);

struct JsonPut {
    void operator()(json_object *value) const noexcept { json_object_put(value); }
};
// One reference to a JSON value, given back on scope exit unless released.
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

// The name of a value in a message: the root has none.
inline const char *NameOrNull(const char *name) { return name != nullptr ? name : "(null)"; }

}  // namespace tarq::service
