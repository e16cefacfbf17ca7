/*
 * Finds a telephone's ALSA card by walking sysfs: find_sound_card climbs from the hidraw devpath
 * to the nearest directory with an idVendor file, then scans that device's interface directories
 * for sound/cardN entries. card_number parses each entry's name, and first_line reads the winning
 * card's id file.
 */
#include "manager/sysfs_sound.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // getline already drops the newline; this also trims a trailing carriage return or spaces, and
    // an unreadable file gives an empty id.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// N of a "cardN" name, or -1.
int card_number(const std::string& name)
{
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0)
        return -1;
    int n = -1;
    const char* end = name.data() + name.size();
    auto [p, ec] = std::from_chars(name.data() + 4, end, n);
    // "card12" gives 12; "card3x" fails because p stops before end, and "card-1" parses but fails
    // n >= 0.
    return ec == std::errc() && p == end && n >= 0 ? n : -1;
}

}  // namespace

std::optional<sound_card_t> find_sound_card(const std::string& root, const std::string& devpath)
{
    // A devpath with ".." could climb out of the device tree.
    if (devpath.compare(0, 9, "/devices/") != 0 || devpath.find("/..") != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    const fs::path top = fs::path(root) / "devices";
    fs::path usb = fs::path(root) / devpath.substr(1);
    for (;;) {
        // Stops the climb at root/devices, so a devpath with no USB ancestor finds nothing.
        if (usb == top || !usb.has_relative_path() || usb.native().size() <= top.native().size())
            return std::nullopt;
        if (fs::is_regular_file(usb / "idVendor", ec))
            break;
        usb = usb.parent_path();
    }

    // Interfaces of the device are its children named "<device>:<config>.<n>".
    const std::string prefix = usb.filename().string() + ":";
    std::optional<sound_card_t> best;
    for (const fs::directory_entry& iface : fs::directory_iterator(usb, ec)) {
        const std::string name = iface.path().filename().string();
        // A device directory "1-1.2" has interfaces such as "1-1.2:1.0".
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::error_code ec2;
        for (const fs::directory_entry& card :
             fs::directory_iterator(iface.path() / "sound", ec2)) {
            const int n = card_number(card.path().filename().string());
            // Keeping only strictly lower numbers makes card0 win over card1, whatever the
            // iteration order.
            if (n < 0 || (best && best->number <= n))
                continue;
            best = sound_card_t{n, first_line(card.path() / "id")};
        }
    }
    return best;
}
