/*
 * Builds the one-line JSON reply to the status command from the shared play and record states, the
 * connection count and the last failure text kept by snd_note_failure. m_error_lock keeps that
 * text whole while one thread replaces it and another copies it into a reply.
 */
#include "snd_status.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "snd_shared.h"
#include "sndwav_play.h"

namespace {

std::mutex m_error_lock;
std::string m_last_error;  // guarded by m_error_lock

const char* SND_P_StateName(int state, bool play)
{
    switch (state) {
    case SND_RUNNING: return play ? "playing" : "recording";
    case SND_PAUSED: return "paused";
    case SND_STOP: return "stopping";
    default: return "idle";
    }
}

Json::Value SND_P_Side(int state, bool play, const char* file, const char* device)
{
    Json::Value side(Json::objectValue);
    side["device"] = device ? device : "";
    side["file"] = file ? file : "";
    side["state"] = SND_P_StateName(state, play);
    // An idle side reports 0 instead of the last remembered time.
    side["time"] = state == SND_IDLE ? 0 : snd_reported_time(play ? 1 : 0);
    return side;
}

std::string SND_P_Write(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    // Empty indentation writes the whole object on one line.
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

}  // namespace

void snd_note_failure(int isPlay, const char* what, const char* name, const char* reason)
{
    std::string text = std::string(isPlay ? "playback" : "recording") + ": " + what + " \"" +
                       (name ? name : "") + "\": " + (reason ? reason : "");
    fprintf(stderr, "%s\n", text.c_str());
    std::lock_guard<std::mutex> lock(m_error_lock);
    m_last_error = std::move(text);
}

void snd_status_reply(const snd_status_names_t& names, char* out, size_t size)
{
    // A null or zero-size buffer is left untouched, without even a terminating zero.
    if (!out || size == 0)
        return;
    Json::Value root(Json::objectValue);
    root["cmd"] = "status";
    root["connections"] = snd_client_count();
    {
        std::lock_guard<std::mutex> lock(m_error_lock);
        root["error"] = m_last_error;
    }
    root["play"] = SND_P_Side(play_status.load(), true, names.play_file, names.play_device);
    root["record"] =
        SND_P_Side(record_status.load(), false, names.record_file, names.record_device);
    std::string text = SND_P_Write(root);
    // When the reply does not fit, the names and the error text are emptied and the reply is
    // rebuilt. If it is still too long, the copy below keeps the first size - 1 bytes and adds a
    // terminating zero.
    if (text.size() >= size) {
        for (const char* side : {"play", "record"}) {
            root[side]["file"] = "";
            root[side]["device"] = "";
        }
        root["error"] = "";
        text = SND_P_Write(root);
    }
    const size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}
