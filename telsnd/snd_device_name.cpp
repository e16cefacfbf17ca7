#include "snd_device_name.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The names whose definitions take a card and a device as arguments; no other
// definition gets arguments from a client (plug, tee, file and shm take PCM
// names, paths and sockets).
constexpr const char* CARD_DEVICE_NAMES[] = {
    "hw",     "plughw",     "default",    "sysdefault", "front",      "rear",       "center_lfe",
    "side",   "surround21", "surround40", "surround41", "surround50", "surround51", "surround71",
    "iec958", "spdif",      "hdmi",       "dmix",       "dsnoop",
};

// The sound servers' own definitions: their arguments name the server's
// nodes (a node name has '.', '-' and sometimes ':'), and the plugin of that
// type only talks to the user's own server.
constexpr const char* SERVER_TYPES[] = {"pipewire", "pulse"};

// Plugin types that write to a file or pipe, or reach another process.
constexpr const char* REFUSED_TYPES[] = {"file", "tee", "shm"};

bool SND_P_Alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool SND_P_Listed(const char* name, size_t len, const char* const* list, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (strlen(list[i]) == len && memcmp(list[i], name, len) == 0)
            return true;
    return false;
}

void SND_P_Refuse(const char* device, const char* reason)
{
    fprintf(stderr, "Error device [%s]: %s\n", device, reason);
}

}  // namespace

bool telsnd::pcm_name_well_formed(const char* device)
{
    size_t name_len = 0;
    while (SND_P_Alnum(device[name_len]) || device[name_len] == '-')
        ++name_len;
    if (name_len == 0)
        return false;
    if (device[name_len] == '\0')
        return true;
    if (device[name_len] != ':')
        return false;
    const bool server = SND_P_Listed(device, name_len, SERVER_TYPES, std::size(SERVER_TYPES));
    if (!server && !SND_P_Listed(device, name_len, CARD_DEVICE_NAMES, std::size(CARD_DEVICE_NAMES)))
        return false;
    const char* args = device + name_len + 1;
    if (*args == '\0')
        return false;
    for (; *args; ++args) {
        const char c = *args;
        if (!SND_P_Alnum(c) && c != '=' && c != ',' &&
            !(server && (c == '.' || c == '-' || c == ':')))
            return false;
    }
    return true;
}

bool telsnd::pcm_name_allowed(const char* device)
{
    if (!telsnd::pcm_name_well_formed(device)) {
        SND_P_Refuse(device, "not a PCM name");
        return false;
    }
    // The definition snd_pcm_open would use, aliases followed and arguments
    // filled in: its type says what opening it does.
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0) {
        SND_P_Refuse(device, "no sound configuration");
        return false;
    }
    snd_config_t* def = nullptr;
    const char* type = nullptr;
    snd_config_t* type_node = nullptr;
    const bool defined = snd_config_search_definition(top, "pcm", device, &def) >= 0;
    if (defined && snd_config_search(def, "type", &type_node) >= 0)
        snd_config_get_string(type_node, &type);
    const bool refused_type =
        type && SND_P_Listed(type, strlen(type), REFUSED_TYPES, std::size(REFUSED_TYPES));
    // A server's name with node arguments must lead to that server's plugin:
    // its wider characters are meant for node names only.
    const size_t name_len = strcspn(device, ":");
    const bool server_name = device[name_len] == ':' &&
                             SND_P_Listed(device, name_len, SERVER_TYPES, std::size(SERVER_TYPES));
    const bool server_mismatch = server_name && type && !refused_type &&
                                 (strlen(type) != name_len || memcmp(type, device, name_len) != 0);
    if (!defined)
        SND_P_Refuse(device, "not defined by the sound configuration");
    else if (!type)
        SND_P_Refuse(device, "definition without a type");
    else if (refused_type)
        SND_P_Refuse(device, "a plugin that writes files or talks to other processes");
    else if (server_mismatch)
        SND_P_Refuse(device, "not the sound server's own definition");
    if (def)
        snd_config_delete(def);
    snd_config_unref(top);
    return defined && type && !refused_type && !server_mismatch;
}
