// Values of sysfs and configfs attributes, as vtel-gadget sets and reads them.
#pragma once

#include <filesystem>
#include <string>

namespace vtel::detail {

// Writes the whole value in one write(): sysfs and configfs take each write
// as the new value (or as one command). False with a reason otherwise.
bool put(const std::filesystem::path& p, const std::string& value, std::string& why);

// The first line of an attribute; empty when it cannot be read.
std::string get(const std::filesystem::path& p);

}  // namespace vtel::detail
