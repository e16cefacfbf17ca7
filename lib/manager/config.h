// The user configuration file $HOME/.config/.vexconfig: "KEY = value" lines.
#pragma once

#include <cstddef>
#include <optional>

inline constexpr size_t kConfigLimit = 512;  // only the head of the file counts

// The BEATHEART setting of a configuration text of `length` bytes (any bytes:
// the file is the user's), from its last BEATHEART line; nullopt when there
// is none. Reads at most kConfigLimit bytes.
std::optional<unsigned char> config_beatheart(const char* text, size_t length);

// Whether a configuration text enables the driver of standard HID telephony
// devices: its last HID_TELEPHONY line has a non-zero number. Off without one.
bool config_hid_telephony(const char* text, size_t length);
