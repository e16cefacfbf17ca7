// Commands written as standard JSON (blanks between tokens, any member
// order, escaped strings), as JSON libraries write them, next to the compact
// form that the command recognition reads.
#pragma once

#include <cstddef>

namespace telsnd {

// `text` is one command as the reader cut it (without its closing "}").
// Returns 0 when the text is to be read as it is: it is not a JSON object,
// or it is written in the compact form (no blank between tokens and no
// backslash escape), which keeps its exact meaning. Returns 1 when it is a
// JSON object in another form: `out` (size bytes) then holds the same
// command in the compact form ("cmd" first; members whose value is an object
// or array are left out). Returns -1 when it cannot be carried out ("cmd"
// not a string, a value with a double quote or a zero byte, a number outside
// the range of int, or a result too long): the reason is on standard error.
int command_to_compact(const char* text, char* out, size_t size);

}  // namespace telsnd
