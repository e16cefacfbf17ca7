// Whole-file reads and writes for tests, measurements and the demo.
#pragma once

#include <string>

namespace support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool write_file(const std::string& path, const std::string& data);

}  // namespace support
