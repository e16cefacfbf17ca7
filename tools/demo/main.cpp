// telhid-demo: shows telhid and telsnd at work on virtual hardware, as a
// transcript a newcomer can follow.
#include <fcntl.h>
#include <unistd.h>

#include <telhid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits.h>
#include <string>

#include "acts.h"

#ifndef DEMO_TELSND
#define DEMO_TELSND ""
#endif
#ifndef DEMO_VSND
#define DEMO_VSND ""
#endif
#ifndef DEMO_TELREC
#define DEMO_TELREC ""
#endif

namespace {

// Standard output carries the transcript; the library's own lines go to a
// log file in the demo's folder (those written before it exists are dropped).
std::atomic<FILE*> g_library_log{nullptr};

void library_line(void*, int, const char* line)
{
    if (FILE* f = g_library_log.load())
        std::fputs(line, f);
}

// Also catches the lines the library writes while it is loaded.
void quiet_library()
{
    telhid_set_log_handler(&library_line, nullptr);
}
TELHID_BEFORE_LOAD(quiet_library);

const char* const m_usage =
    "usage: telhid-demo [--telsnd PROGRAM] [--vsnd PLUGIN] [--telrec PROGRAM] [--clean]\n"
    "Runs libtelhid against two virtual telephones and telsnd against a virtual\n"
    "sound card, then telrec recording a call, and explains what happens. Needs\n"
    "root for the hot-plug messages.\n"
    "--clean removes the run's files (logs, recording) at the end.\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string telsnd = DEMO_TELSND, vsnd = DEMO_VSND, telrec = DEMO_TELREC;
    bool clean = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--telsnd") && i + 1 < argc) {
            telsnd = argv[++i];
        } else if (!std::strcmp(argv[i], "--vsnd") && i + 1 < argc) {
            vsnd = argv[++i];
        } else if (!std::strcmp(argv[i], "--telrec") && i + 1 < argc) {
            telrec = argv[++i];
        } else if (!std::strcmp(argv[i], "--clean")) {
            clean = true;
        } else {
            std::fputs(m_usage, stderr);
            return 2;
        }
    }
    // The audio service runs in the demo's folder: relative paths would not
    // hold there.
    for (std::string* path : {&telsnd, &vsnd, &telrec}) {
        if (char* full = path->empty() ? nullptr : realpath(path->c_str(), nullptr)) {
            *path = full;
            std::free(full);
        }
    }
    // The transcript goes to a copy of standard output: the recorder part
    // sends the process's own standard output to a log for a while.
    FILE* out = nullptr;
    if (int fd = dup(STDOUT_FILENO); fd >= 0)
        out = fdopen(fd, "w");
    if (!out)
        out = stdout;
    char dir_template[] = "/tmp/telhid-demo-XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("telhid-demo");
        return 1;
    }
    const std::string dir = dir_template;
    if (FILE* log = std::fopen((dir + "/library.log").c_str(), "we")) {
        setvbuf(log, nullptr, _IOLBF, 0);
        g_library_log = log;
    }

    CNarrator n(out);
    n.title(std::string("telhid ") + hid_server_version() + " and telsnd on virtual hardware");
    n.note("Everything below runs on this machine without USB or sound hardware: the");
    n.note("telephones are simulated behind hidapi's functions (libvtel), the sound card");
    n.note("is an ALSA plugin (vsnd). Lines marked \"app >\" are calls an application makes,");
    n.note("\"phone N >\" things done to a telephone, \"<\" what comes back.");

    n.part("Telephones (libtelhid)");
    bool phones_ok = run_phone_act(n);
    n.part("Sound (telsnd)");
    bool sound_ok = run_sound_act(n, telsnd, vsnd, dir);
    n.part("Call recorder (telrec)");
    bool recorder_ok = run_recorder_act(n, telsnd, vsnd, telrec, dir);

    n.part(phones_ok && sound_ok && recorder_ok ? "Done: every step worked."
                                                : "Done, but some steps did not work (marked !!).");
    // The library's threads have ended; what it writes at exit is dropped.
    if (FILE* log = g_library_log.exchange(nullptr))
        std::fclose(log);
    if (clean)
        std::filesystem::remove_all(dir);
    else
        n.note("Files of this run (library log, telsnd log, the recordings, the call log): " + dir);
    n.note("Next: docs/developing.md, docs/reference.md, and telhid-monitor --help.");
    std::fflush(stdout);
    return phones_ok && sound_ok && recorder_ok ? 0 : 1;
}
