// Where a telephone's card is recorded from. A card the desktop's sound
// server (PipeWire) manages is opened by the server whenever one of its
// streams runs, and telsnd opening the card itself would then fail as busy:
// its capture is recorded through the server's source node instead.
#pragma once

#include <optional>
#include <string>

namespace telrec {

// The telsnd device of the source node of ALSA card `card` in the output of
// `pw-dump` ("pipewire:NODE=<the node's serial>": its name runs past
// telsnd's 63 characters for a device), or nullopt when it has none.
std::optional<std::string> pipewire_source(const std::string& pw_dump, int card);

// Whether this user's PipeWire runs ($XDG_RUNTIME_DIR/pipewire-0).
bool pipewire_running();

// The telsnd device to record card `card` from: its PipeWire source when
// this user's PipeWire runs and has one, else `alsa_device`.
std::string recording_device(int card, const std::string& alsa_device);

}  // namespace telrec
