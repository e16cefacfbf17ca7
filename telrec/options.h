// telrec's command line.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"

namespace telrec {

// The page's port on 127.0.0.1 unless --web-port says otherwise.
inline constexpr int kDefaultWebPort = 8767;

struct COptions {
    // "run", "list", "show", "play", "export", "delete", "status", "open",
    // "help"
    std::string command = "run";
    std::string data_dir;        // the log, the lock; $XDG_DATA_HOME/telrec
    std::string recordings_dir;  // data_dir/recordings unless given
    std::string format = "mp3";  // "mp3" or "wav"
    std::string telsnd = "telsnd";
    // serial → ALSA device, for telephones whose card the library does not
    // find (a recording box with a separate USB sound adapter, say).
    std::map<std::string, std::string> cards;
    std::chrono::milliseconds ring_gap{8000};
    bool allow_root = false;
    int web_port = kDefaultWebPort;  // 0: any free port (status.json names it)
    bool web = true;                 // false: --no-web
    // Calls (rows and recordings) older than this many days are removed
    // once a day; 0 keeps them.
    int keep_days = 0;
    // Below this much free space for the recordings, no recording starts.
    int64_t min_free_bytes = int64_t(200) << 20;
    // Every event passed on to a program listening on 127.0.0.1 at this
    // port (the library's TCP event channel); 0: none.
    int pass_events_port = 0;
    // The office's shared call log (a postgresql:// URL), "" for none.
    std::string database;
    // This desk's name in the office's log; the host name unless given.
    std::string desk;
    CListFilter filter;
    bool json = false;
    bool csv = false;
    int64_t id = 0;           // show, play, delete
    std::string play_device;  // play: telsnd's device, "" for its default
};

// The desk's name: options' desk, else the host name.
std::string desk_name(const COptions& options);

// Fills options from argv and the environment. nullopt with error set
// when the command line is wrong.
std::optional<COptions> parse_options(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace telrec
