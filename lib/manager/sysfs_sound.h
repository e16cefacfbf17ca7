// Which ALSA card belongs to a telephone: the sound interface of the same
// USB device as its hidraw node, found in sysfs.
#pragma once

#include <optional>
#include <string>

struct sound_card_t {
    int number = -1;  // ALSA card number: "cardN"
    std::string id;   // the card's id (/proc/asound/cards' short name)
};

// `devpath`: the hidraw node's sysfs devpath ("/devices/.../hidraw/hidraw0");
// `root`: where sysfs is mounted ("/sys"). Walks up from the node to the
// nearest USB device (the first directory with an idVendor file) and looks
// at the sound/cardN directories of that device's interfaces; the lowest
// card number wins. Nothing when the devpath leaves sysfs, names no USB
// device, or the device has no sound interface.
std::optional<sound_card_t> find_sound_card(const std::string& root, const std::string& devpath);
