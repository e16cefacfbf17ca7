// The device texts telsnd hands to snd_pcm_open. ALSA reads a device text as
// configuration: besides naming a PCM it can define one inline or pass
// arguments to a definition, and its file plugin writes to any path or starts
// a shell command named there. A client's text is therefore only ever a name.
#pragma once

namespace telsnd {

// The form alone: NAME, or NAME:ARGS for the card-and-device names (hw,
// plughw, sysdefault, front, dmix, dsnoop, ...) and the sound servers' own
// names (pipewire, pulse). NAME is made of letters, digits, '_' and '-';
// ARGS of letters, digits, '_', '=' and ','; for the sound servers also of
// the characters of their node names: '.', '-' and ':'
// ("pipewire:NODE=alsa_output.usb-Maker_Phone-00.analog-stereo"). Never
// quotes, '|', '/', braces or blanks.
bool pcm_name_well_formed(const char* device);

// The whole check before a device is opened: well formed, defined by the
// ALSA configuration (the system's or the user's ~/.asoundrc), not of a type
// that writes files or talks to another process (file, tee, shm), and a
// sound server's name only for a definition of that server's type. A refusal
// is written to standard error as "Error device [<text>]: <reason>".
bool pcm_name_allowed(const char* device);

}  // namespace telsnd
