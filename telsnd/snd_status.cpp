/*
 * Builds the one-line JSON reply to a status command and keeps the standing failure of playback
 * and of recording. note_failure logs a failure and stores it with a rising sequence number.
 * status_reply copies both failures under m_error_lock, then combines them with the two state
 * words, the caller's file and device names and the reported times.
 */
#include "snd_status.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/mutex.h"

#include "snd_shared.h"
#include "snd_state.h"

namespace {

// The standing error of each operation (index: isPlay), and the order in
// which they were noted. A leaf lock: taken under the command locks.
struct SNDError_t {
    std::string text;
    // Records the order of noting: the top-level error comes from the entry with the larger value,
    // and 0 means nothing has been noted.
    unsigned long seq = 0;
};
CMutex m_error_lock TELHID_TSA_ACQUIRED_AFTER(m_play_cmd_lock, m_record_cmd_lock);
SNDError_t m_errors[2] TELHID_TSA_GUARDED_BY(m_error_lock);
unsigned long m_error_seq TELHID_TSA_GUARDED_BY(m_error_lock) = 0;

const char* SND_P_StateName(int state, bool play)
{
    switch (state) {
    case SND_RUNNING: return play ? "playing" : "recording";
    case SND_PAUSED: return "paused";
    case SND_STOP: return "stopping";
    default: return "idle";
    }
}

Json::Value SND_P_Side(int state, bool play, const char* file, const char* device,
                       const std::string& error)
{
    Json::Value side(Json::objectValue);
    side["device"] = device ? device : "";
    side["error"] = error;
    side["file"] = file ? file : "";
    side["state"] = SND_P_StateName(state, play);
    // An idle side reports 0, whatever the last progress report was.
    side["time"] = state == SND_IDLE ? 0 : telsnd::reported_time(play ? 1 : 0);
    return side;
}

std::string SND_P_Write(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

}  // namespace

void telsnd::note_failure(int isPlay, const char* what, const char* name, const char* reason)
{
    // Example: note_failure(0, "cannot open device", "hw:1", "busy") gives recording: cannot open
    // device "hw:1": busy.
    std::string text = std::string(isPlay ? "playback" : "recording") + ": " + what + " \"" +
                       (name ? name : "") + "\": " + (reason ? reason : "");
    fprintf(stderr, "%s\n", text.c_str());
    CMutexLock lock(m_error_lock);
    m_errors[isPlay ? 1 : 0] = {std::move(text), ++m_error_seq};
}

void telsnd::clear_failure(int isPlay)
{
    CMutexLock lock(m_error_lock);
    m_errors[isPlay ? 1 : 0] = {};
}

void telsnd::status_reply(const telsnd::status_names_t& names, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    Json::Value root(Json::objectValue);
    root["cmd"] = "status";
    root["connections"] = telsnd::client_count();
    SNDError_t errors[2];
    {
        CMutexLock lock(m_error_lock);
        errors[0] = m_errors[0];
        errors[1] = m_errors[1];
    }
    // When both sequence numbers are equal, as when both are 0, the recording entry is taken.
    root["error"] = errors[errors[1].seq > errors[0].seq ? 1 : 0].text;
    root["play"] =
        SND_P_Side(play_status.load(), true, names.play_file, names.play_device, errors[1].text);
    root["record"] = SND_P_Side(record_status.load(), false, names.record_file, names.record_device,
                                errors[0].text);
    std::string text = SND_P_Write(root);
    // If the reply is too long for out, the free-text fields are emptied and the reply is written
    // again; if even that does not fit, it is cut to size - 1 bytes.
    if (text.size() >= size) {
        for (const char* side : {"play", "record"}) {
            root[side]["file"] = "";
            root[side]["device"] = "";
            root[side]["error"] = "";
        }
        root["error"] = "";
        text = SND_P_Write(root);
    }
    const size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}
