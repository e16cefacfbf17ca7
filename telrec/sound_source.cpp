/*
 * Finds the source to record a telephone's card from. recording_device runs pw-dump only when a
 * card number is given and this user's PipeWire socket exists. pipewire_source then picks from
 * that dump the Audio/Source node whose alsa.card matches, and names it by its object serial. Any
 * failure along the way (no socket, pw-dump not started, unparsable output, no matching node) ends
 * in the ALSA device the caller passed.
 */
#include "sound_source.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace telrec {

std::optional<std::string> pipewire_source(const std::string& pw_dump, int card)
{
    // pw-dump may follow its dump with the changes made meanwhile: the first
    // document is the state.
    Json::CharReaderBuilder b;
    // Without this the parse would fail on the later documents that follow the first.
    b["failIfExtra"] = false;
    Json::Value objects;
    std::string errors;
    std::istringstream in(pw_dump);
    if (!Json::parseFromStream(b, in, &objects, &errors) || !objects.isArray())
        return std::nullopt;
    for (const Json::Value& o : objects) {
        const Json::Value& props = o["info"]["props"];
        if (!props.isObject() || props["media.class"].asString() != "Audio/Source")
            continue;
        // The card number comes as a string or a number, as the versions go.
        const Json::Value& c = props["alsa.card"];
        const std::string card_text = c.isString()     ? c.asString()
                                      : c.isIntegral() ? std::to_string(c.asInt64())
                                                       : "";
        // Compared as text, so card 2 matches both "2" and 2 in the dump.
        if (card_text != std::to_string(card))
            continue;
        const Json::Value& serial = props["object.serial"];
        // A serial of 57 gives "pipewire:NODE=57". A matching node with neither an integer nor a
        // non-empty string serial is passed over, and the search goes on.
        if (serial.isIntegral())
            return "pipewire:NODE=" + std::to_string(serial.asInt64());
        if (serial.isString() && !serial.asString().empty())
            return "pipewire:NODE=" + serial.asString();
    }
    return std::nullopt;
}

bool pipewire_running()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return runtime && *runtime == '/' &&
           stat((std::string(runtime) + "/pipewire-0").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string recording_device(int card, const std::string& alsa_device)
{
    // A negative card (no card number) or no PipeWire socket gives the ALSA device without running
    // pw-dump.
    if (card < 0 || !pipewire_running())
        return alsa_device;
    FILE* p = popen("pw-dump 2>/dev/null", "r");
    if (!p)
        return alsa_device;
    std::string dump;
    char buf[65536];
    // Reads the whole output in 64 KiB chunks; pclose then waits for pw-dump to end.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        dump.append(buf, n);
    pclose(p);
    return pipewire_source(dump, card).value_or(alsa_device);
}

}  // namespace telrec
