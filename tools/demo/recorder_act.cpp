// The recorder part of the demo: telrec, the call recorder, records a call
// made on a virtual telephone into its call log, and "telrec list" shows it.
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acts.h"
#include "call_log.h"
#include "files.h"
#include "options.h"
#include "service.h"
#include "tone.h"
#include "vtel.h"

namespace {

using namespace std::chrono_literals;

// The serial the virtual telephone is plugged in with; the same text maps its card to vphone in
// --card and picks it out of status.json.
constexpr char m_serial[] = "DEMO1";

// Polls `done` every 50 ms until it holds or `limit` has passed, then checks once more, so a
// condition that became true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Narrates the command as telephone 3's action and runs it on the virtual telephones; a nonzero
// result shows the reply marked "!!" and gives false.
bool phone(CNarrator& n, const std::string& line)
{
    n.action("phone 3", line);
    std::string reply;
    if (vtel::run_command(line, reply) == 0)
        return true;
    n.reply("phone 3", "!! " + reply);
    return false;
}

}  // namespace

bool run_recorder_act(CNarrator& n, const std::string& telsnd, const std::string& vsnd,
                      const std::string& telrec, const std::string& dir)
{
    // Without these executables or the plugin, the act is skipped and reports success, so the demo
    // goes on.
    if (access(telsnd.c_str(), X_OK) != 0 || access(vsnd.c_str(), R_OK) != 0 ||
        access(telrec.c_str(), X_OK) != 0) {
        n.note("(skipped: telsnd, telrec or the virtual sound card plugin is not built)");
        return true;
    }
    // The desk user's home: the virtual card in ~/.asoundrc (its microphone
    // says a 440 Hz tone), the call log under XDG_DATA_HOME.
    const std::string home = dir + "/desk";
    mkdir(home.c_str(), 0700);
    // 30 s at 8000 frames/s gives 240000 stereo 16-bit frames, 960000 bytes.
    support::write_file(home + "/microphone.raw", tone_pcm(8000, 440, 30));
    support::write_file(home + "/.asoundrc", "pcm_type.vsnd { lib \"" + vsnd +
                                                 "\" }\n"
                                                 "pcm.vphone { type vsnd playback_file \"" +
                                                 home + "/earpiece.raw\" capture_file \"" + home +
                                                 "/microphone.raw\" }\n");
    // Changes this process's own environment, which the service started below runs in.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);

    n.step("telrec, the call recorder, runs as the desk user's service");
    n.note("It owns the telephones, runs one telsnd per telephone card and writes every");
    n.note("call with its number into a call log (SQLite). This telephone's card is the");
    n.note("virtual one (--card); on a real telephone telrec finds the card itself. The");
    n.note("demo runs as root, which telrec refuses without --allow-root.");
    vtel::reset();  // the telephones of the first part are gone
    if (!phone(n, std::string("plug sss1629 serial=") + m_serial))
        return false;
    std::string error;
    // Parses the same arguments that the narrated command line shows; on failure `options` is
    // empty and `error` says why.
    const auto options = telrec::parse_options(
        {"run", "--allow-root", "--telsnd", telsnd, "--card", std::string(m_serial) + "=vphone"},
        error);
    if (!options) {
        n.reply("telrec", "!! " + error);
        return false;
    }
    n.action("app", "telrec --allow-root --card " + std::string(m_serial) + "=vphone");
    // telrec's and its telsnd's own lines go to the desk's telrec.log (the
    // transcript is written to a copy of standard output).
    const int log =
        open((home + "/telrec.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The real outputs are kept, to be restored after the service stops; the flush sends buffered
    // transcript text to them before the redirection.
    const int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    std::fflush(stdout);
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
    }
    // `stop` is shared with the service thread and ends its run; `exit_code` is written by that
    // thread and read only after the join.
    std::atomic<bool> stop{false};
    int exit_code = -1;
    auto service = std::make_unique<telrec::CService>(*options);
    std::thread runner([&] { exit_code = service->run(stop); });
    const std::string data = home + "/data/telrec";
    // Ready once status.json lists this serial with a positive telsnd pid; a status that does not
    // parse lists no telephones and is simply polled again.
    const bool ready = wait_until([&] {
        Json::Value st;
        Json::Reader().parse(support::read_file(data + "/status.json"), st);
        for (const Json::Value& t : st["telephones"])
            if (t["serial"].asString() == m_serial && t["telsnd_pid"].asInt() > 0)
                return true;
        return false;
    });
    bool ok = ready;
    if (!ready)
        n.reply("telrec", "!! the telephone did not come up");

    std::vector<telrec::CCallRow> rows;
    if (ok) {
        n.step("A call comes in, is answered, and ends two seconds later");
        // Each step runs only if the ones before it succeeded; 300 ms pass between ring and
        // answer, and 2 s between answer and hang-up.
        ok = phone(n, "call 88123456") && phone(n, "ring");
        std::this_thread::sleep_for(300ms);
        ok = ok && phone(n, "handset up");
        std::this_thread::sleep_for(2s);
        ok = ok && phone(n, "handset down");
        // Reopens the call log on each poll and waits for exactly one row that is no longer in
        // progress; a failed list counts as no rows.
        ok = ok && wait_until([&] {
                 telrec::CCallLog log;
                 if (!log.open(data + "/calls.db", true))
                     return false;
                 rows = log.list({}).value_or(std::vector<telrec::CCallRow>{});
                 return rows.size() == 1 && rows[0].status != telrec::kStatusInProgress;
             });
    }
    // The service is stopped, joined and destroyed while output still goes to telrec.log, so its
    // last lines land there before the outputs are restored.
    stop = true;
    runner.join();
    service.reset();
    std::fflush(stdout);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    for (int fd : {saved_out, saved_err, log})
        if (fd >= 0)
            close(fd);
    phone(n, "unplug");
    if (!ok || exit_code != 0 || rows.empty() || rows[0].status != "recorded") {
        n.reply("telrec", "!! the call was not recorded");
        return false;
    }
    // Drops the first home.size()+1 characters, the desk home and its slash, so a recording under
    // that home is shown relative to it.
    n.reply("telrec", "recorded " + rows[0].recording.substr(home.size() + 1));

    n.step("The call log, as the desk user asks for it");
    n.action("app", "telrec list");
    // A separate telrec process with the desk's environment; the paths are single-quoted for the
    // shell, and 2>&1 brings its errors into the transcript.
    const std::string command =
        "HOME='" + home + "' XDG_DATA_HOME='" + home + "/data' '" + telrec + "' list 2>&1";
    bool listed = false;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            std::string text(line);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            n.reply("telrec", text);
            listed |= text.find("88123456") != std::string::npos;
        }
        // The listing counts only if the number appeared and the status that pclose returns is 0.
        listed &= pclose(p) == 0;
    }
    if (!listed)
        n.reply("telrec", "!! the call is not in the list");
    return listed;
}
