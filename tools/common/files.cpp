/*
 * Reads and writes whole files in binary mode; a failure shows as an empty string or false.
 */
#include "files.h"

#include <fstream>
#include <sstream>

namespace support {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return bool(out);
}

}  // namespace support
