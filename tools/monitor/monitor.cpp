/*
 * Runs the monitor: it starts the telhid library with events delivered either to a callback or
 * over a loopback TCP connection, then reads command lines from an input descriptor and sends each
 * one to the library. Events from both paths and command results all go through one CPrinter, so
 * library-side output and the reading loop share a single output stream. Input is split at
 * newlines, and a line is capped in length. The loop ends on the stop descriptor, at the end of
 * input or when the output breaks. hid_server_stop is called before tcp.finish, so the TCP reader
 * is joined only after the library has stopped.
 */
#include "monitor.h"

#include <poll.h>
#include <unistd.h>

#include <telhid.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "event_format.h"
#include "name_list.h"
#include "tcp_channel.h"

namespace {

// Commands are at most a few hundred bytes; a longer line is not a command.
constexpr size_t m_max_line = 64 * 1024;

// Delivery callback given to hid_server_start: `user` is the CPrinter passed there, and the text
// is viewed as exactly `length` bytes, so it need not end in a NUL.
int on_event(void* user, const char* text, int length)
{
    static_cast<CPrinter*>(user)->event(std::string_view(text, static_cast<size_t>(length)));
    return 0;
}

void send_line(const std::string& line, const std::vector<std::string>& names, CPrinter& out)
{
    // An empty parse result returns silently, and a parse error is reported on standard error
    // together with the offending line. Only a parsed command reaches hid_send_cmd, and its result
    // code is printed through the same printer that events use.
    te_command_t cmd;
    std::string error;
    switch (parse_command_line(line, names, cmd, error)) {
    case te_parse::empty: return;
    case te_parse::error:
        std::fprintf(stderr, "telhid-monitor: %s: %s\n", error.c_str(), line.c_str());
        return;
    case te_parse::command: break;
    }
    // A command without a parameter passes nullptr rather than an empty string.
    int r = hid_send_cmd(cmd.name.c_str(), cmd.param ? cmd.param->c_str() : nullptr, cmd.device);
    const char* text = result_text(r);
    out.line(out.pretty() ? result_pretty(cmd, r, text) : result_json(cmd, r, text));
}

// Waits for input or the stop signal; false once the monitor is to stop.
enum class te_wake { input, stop, timeout };

// stop_fd sits in slot 0, so when both descriptors are ready at once, stop wins. A negative
// input_fd polls stop_fd alone, which is how the linger wait watches only for stop. After EINTR
// the full timeout restarts, and any other poll error is reported as a timeout.
te_wake wait_for(int input_fd, int stop_fd, int timeout_ms)
{
    for (;;) {
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {input_fd, POLLIN, 0}};
        int n = poll(p, input_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return te_wake::timeout;
        if (p[0].revents)
            return te_wake::stop;
        return te_wake::input;
    }
}

}  // namespace

int run_monitor(const monitor_options_t& opt, int input_fd, int stop_fd, CPrinter& out)
{
    // language is -1 unless --lang was given, and in that case the library keeps its own setting.
    if (opt.language >= 0)
        set_language(opt.language);
    // Every language's names are accepted (the library knows all three).
    std::vector<std::string> names = load_names(false, 0);
    // Command names of language 1 are appended after those of language 0, so the parser receives
    // both sets in one list.
    for (std::string& n : load_names(false, 1))
        names.push_back(std::move(n));

    // In callback mode the channel is never listened on, so its finish at the end has no reader
    // thread to join.
    CTcpChannel tcp(out);
    std::string error;
    if (opt.tcp_port >= 0) {
        // listen returns the port it actually bound, so --tcp 0 hands the library the port the
        // system picked.
        int port = tcp.listen(opt.tcp_port, error);
        if (port < 0) {
            std::fprintf(stderr, "telhid-monitor: %s\n", error.c_str());
            return 1;
        }
        if (hid_server_start_tcp(port, "127.0.0.1") != 0) {
            std::fprintf(stderr, "telhid-monitor: the library did not start\n");
            return 1;
        }
        // The library is already running here, so a connection that does not arrive within 5000 ms
        // must stop it before returning.
        if (!tcp.accept_and_read(5000, error)) {
            hid_server_stop();
            std::fprintf(stderr, "telhid-monitor: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "telhid-monitor: events over TCP on 127.0.0.1:%d\n", port);
    } else if (hid_server_start(on_event, &out) != 0) {
        std::fprintf(stderr, "telhid-monitor: the library did not start\n");
        return 1;
    }
    // The prompt goes to standard error, and only when input is a terminal.
    if (isatty(input_fd))
        std::fprintf(
            stderr,
            "telhid-monitor: library %s started; type commands (NAME [PARAMETER] [@DEVICE]), "
            "Ctrl-C or Ctrl-D to stop\n",
            hid_server_version());

    std::string pending;
    bool stop = false;
    bool skipping = false;  // the rest of an over-long line
    while (!stop && !out.broken()) {
        // Waits with no timeout, and only the stop descriptor breaks out here.
        if (wait_for(input_fd, stop_fd, -1) == te_wake::stop)
            break;
        char buf[4096];
        ssize_t n = read(input_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // At the end of input or on a read error, a last line without a newline is still sent,
        // unless it is the tail of an over-long line. The optional linger then keeps events
        // showing, and stop can end it early.
        if (n <= 0) {
            if (!pending.empty() && !skipping)
                send_line(pending, names, out);
            if (opt.linger_ms > 0)
                stop = wait_for(-1, stop_fd, opt.linger_ms) == te_wake::stop;
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        // Each complete line is sent without its newline. A newline seen while skipping ends the
        // over-long line, so the line after it is processed normally. start ends just past the
        // last newline, so the erase keeps only the unfinished tail.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!skipping)
                send_line(pending.substr(start, nl - start), names, out);
            skipping = false;
        }
        pending.erase(0, start);
        // With the 64 KiB cap, a 70000-byte line is dropped by the read that takes pending past
        // 65536 bytes. The message is printed once, and every byte up to the line's newline is
        // discarded.
        if (pending.size() > m_max_line) {
            if (!skipping)
                std::fprintf(stderr, "telhid-monitor: input line longer than %zu bytes ignored\n",
                             m_max_line);
            pending.clear();
            skipping = true;
        }
    }

    hid_server_stop();
    tcp.finish();
    return 0;
}
