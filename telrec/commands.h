// The command line's reading commands: telrec list and telrec status.
#pragma once

#include "options.h"

namespace telrec {

// Both print to standard output and return the exit code.
int list_calls(const COptions& o);
int show_status(const COptions& o);

}  // namespace telrec
