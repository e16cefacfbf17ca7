// The user configuration file $HOME/.config/.vexconfig: "KEY = value" lines.
#include "manager/config.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utils.h"
#include "manager/hid_server.h"

unsigned char gheckBeatheart = 0;

std::optional<unsigned char> config_beatheart(const char* text, size_t length)
{
    std::vector<std::string> lines;
    string_split(std::string(text, length < kConfigLimit ? length : kConfigLimit), lines, '\n');
    std::optional<unsigned char> beatheart;
    for (std::string& line : lines) {
        std::string key, value;
        get_key_value(line.data(), key, value);
        if (key == "BEATHEART")
            beatheart = static_cast<unsigned char>(atoi(value.c_str()) & 0xFF);
    }
    return beatheart;
}

bool config_hid_telephony(const char* text, size_t length)
{
    std::vector<std::string> lines;
    string_split(std::string(text, length < kConfigLimit ? length : kConfigLimit), lines, '\n');
    bool on = false;
    for (std::string& line : lines) {
        std::string key, value;
        get_key_value(line.data(), key, value);
        if (key == "HID_TELEPHONY")
            on = atoi(value.c_str()) != 0;
    }
    return on;
}

namespace {

// A value that is not a whole number is ignored rather than read as 0, which
// would silence the log by accident.
void apply_log_level(const std::string& value)
{
    int level = 0;
    const char* end = value.data() + value.size();
    auto [p, ec] = std::from_chars(value.data(), end, level);
    if (ec == std::errc() && p == end && !value.empty())
        telhid_set_log_level(level);
}
}  // namespace

void CHidManagerServer::load_config()
{
    // Off unless this start's file asks for it: such devices belong to the
    // desktop and to softphones as well.
    telephony_enabled = false;
    const char* home = getenv("HOME");
    if (!home)
        return;
    std::string path = std::string(home) + "/.config/.vexconfig";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    char buf[kConfigLimit];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    if (auto beatheart = config_beatheart(buf, n))
        gheckBeatheart = *beatheart;
    telephony_enabled = config_hid_telephony(buf, n);

    // The log threshold is the application's to change later; the file gives
    // only the one it starts with.
    std::vector<std::string> lines;
    string_split(std::string(buf, n), lines, '\n');
    for (std::string& line : lines) {
        std::string key, value;
        get_key_value(line.data(), key, value);
        if (key == "LOGLEVEL")
            apply_log_level(value);
    }
}
