/*
 * Runs telsnd as a child process in a fresh folder under /tmp and talks to it over TCP on a
 * loopback port. The Telsnd constructor fills that folder with an .asoundrc of virtual cards and
 * an amixer stub, then start_on tries ports until a service answers as ours. The destructor kills
 * the child and fails the test on sanitizer reports or unexpected error lines. It then deletes the
 * folder, but only when the test passed. Client wraps one connection and turns an unexpected close
 * into a single test failure. The free helpers poll the folder's files and standard output and
 * check WAV headers and played samples.
 */
#include "telsnd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// The process environment, copied into the child's environment by start_on.
extern char** environ;

namespace telsnd_test {

// Returns 0 when stat fails, so a file not yet created counts as empty.
size_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// Fills frames × channels 16-bit little-endian samples from a linear congruential sequence. Equal
// seeds give equal bytes, and each sample is odd, so a copy can be compared byte for byte and
// silence cannot hide inside it.
std::string pattern_pcm(size_t frames, int channels, uint32_t seed)
{
    std::string pcm(frames * size_t(channels) * 2, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < frames * size_t(channels); ++i) {
        x = x * 1103515245u + 12345u;
        uint16_t v = uint16_t((x >> 16) | 1);  // never a whole zero sample: silence stands out
        pcm[2 * i] = char(v & 0xff);
        pcm[2 * i + 1] = char(v >> 8);
    }
    return pcm;
}

// Finds the first `"name":` anywhere in the text and parses the decimal number after it; this is
// not a JSON parse, so a key nested elsewhere also matches. For example
// `{"type":1,"msg":"escaptime","time":-1}` with "time" gives -1, and a value with no digits gives
// 0.
std::optional<long> json_int(const std::string& msg, const std::string& name)
{
    const std::string key = "\"" + name + "\":";
    const size_t at = msg.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    return strtol(msg.c_str() + at + key.size(), nullptr, 10);
}

// ---- Client ----

Client::Client(int port) : port_(port)
{
    // A failed connect counts as already reported, so checked() adds no second failure for the
    // same connection.
    if (!client_.connect(port)) {
        ADD_FAILURE() << client_.error();
        reported_closed_ = true;
    }
}

Client::~Client() = default;

void Client::send(const std::string& text)
{
    // Once the connection is closed, sends are dropped without a failure.
    if (!client_.closed() && !client_.send(text))
        ADD_FAILURE() << "send to " << port_ << ": " << strerror(errno);
}

std::optional<std::string> Client::next(std::chrono::milliseconds timeout)
{
    return checked(client_.next(timeout));
}

std::optional<std::string> Client::wait_for(const std::string& needle,
                                            std::chrono::milliseconds timeout)
{
    return checked(client_.wait_for(needle, timeout));
}

// A timeout on an open connection returns nullopt quietly. Only the first nullopt after the
// connection closes adds a failure.
std::optional<std::string> Client::checked(std::optional<std::string> msg)
{
    if (!msg && client_.closed() && !reported_closed_) {
        reported_closed_ = true;
        ADD_FAILURE() << "connection to " << port_ << " closed";
    }
    return msg;
}

// ---- Telsnd ----

Telsnd::Telsnd(std::vector<std::string> options, std::vector<std::string> extra_env)
    : options_(std::move(options)), extra_env_(std::move(extra_env))
{
    // mkdtemp replaces the X's in place. On failure dir_ stays empty, no service starts and the
    // destructor leaves the file system alone.
    char tmpl[] = "/tmp/telsnd_test.XXXXXX";
    if (!mkdtemp(tmpl)) {
        ADD_FAILURE() << "mkdtemp";
        return;
    }
    dir_ = tmpl;
    mkdir(path("bin").c_str(), 0755);
    // A virtual card playing into `played` and capturing input.raw.
    auto vsnd = [this](const char* name, const char* played, const char* options) {
        return std::string("pcm.") + name + " { type vsnd playback_file \"" + path(played) +
               "\" capture_file \"" + path("input.raw") + "\" " + options + "}\n";
    };
    // The .asoundrc goes in the folder that becomes the child's HOME. Each vsnd card plays into
    // its own file in the folder and captures from input.raw, and some cards get extra options.
    write_file(path(".asoundrc"),
               "pcm_type.vsnd { lib \"" VSND_PLUGIN "\" }\n" + vsnd("vphone", "played.raw", "") +
                   vsnd("vfail", "failed.raw", "fail_after 8000 ") +
                   vsnd("vstall", "stalled.raw", "stall 1 ") + vsnd("vother", "other.raw", "") +
                   vsnd("vbusy", "busy.raw", "busy 1 ") +
                   // Its open blocks until something opens opening.fifo for writing.
                   "pcm.vopening { type vsnd capture_file \"" + path("opening.fifo") + "\" }\n" +
                   // A telephone's card that was just unplugged.
                   "pcm.gone { type hw card 31 device 0 }\n" +
                   "pcm.vtap { type file slave.pcm \"vphone\" file \"" + path("tap.raw") +
                   "\" }\n"
                   // A sound server's name whose definition is another plugin.
                   "pcm.!pulse { @args [ DEVICE ] @args.DEVICE { type string } "
                   "type plug slave.pcm $DEVICE }\n");
    // The amixer stub appends each argument in brackets, then a newline, to amixer.log. It is
    // found before any other amixer because bin heads the child's PATH.
    write_file(path("bin/amixer"),
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" +
                   path("amixer.log") + "\"\necho >> \"" + path("amixer.log") + "\"\n");
    chmod(path("bin/amixer").c_str(), 0755);

    // Ports from a range of this test process; another test may hold one.
    for (int attempt = 0; attempt < 40; ++attempt) {
        // The port is 20000 + (pid×10 + attempt×7919) mod 40000, within 20000–59999. For pid 1234:
        // attempt 0 gives 32340, attempt 1 gives 20000 + 20259 = 40259.
        if (start_on(20000 + int((getpid() * 10L + attempt * 7919L) % 40000)))
            return;
    }
    // All 40 ports failed; pid_ is -1, so later signals and stops do nothing.
    ADD_FAILURE() << "telsnd did not start";
}

bool Telsnd::start_on(int port)
{
    // True when the entry's name, through its '=', equals the name of an extra_env_ entry, so
    // extra_env_ overrides the inherited value instead of duplicating it.
    auto replaced = [this](const char* entry) {
        for (const auto& x : extra_env_) {
            const size_t eq = x.find('=');
            if (strncmp(entry, x.c_str(), eq + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        // HOME and PATH are dropped here and set below, so the child reads the folder's .asoundrc
        // and finds the amixer stub.
        if (strncmp(*e, "HOME=", 5) && strncmp(*e, "PATH=", 5) && !replaced(*e))
            env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra_env_.begin(), extra_env_.end());
    const char* path_env = getenv("PATH");
    env_text.push_back("HOME=" + dir_);
    env_text.push_back("PATH=" + path("bin") + ":" + (path_env ? path_env : "/usr/bin:/bin"));
    std::vector<char*> envp;
    // envp points into env_text's strings, which must stay alive and unchanged until posix_spawn
    // returns.
    for (auto& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string port_text = std::to_string(port);
    // The arguments are the name, the options, then the port last.
    std::vector<char*> argv{const_cast<char*>("telsnd")};
    for (auto& o : options_)
        argv.push_back(o.data());
    argv.push_back(const_cast<char*>(port_text.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's output goes to stdout.txt and stderr.txt, truncated on each start, so a retry on
    // another port begins with empty output.
    posix_spawn_file_actions_addopen(&fa, 1, path("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, path("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A glibc extension: the child starts in the test folder.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid;
    const int err = posix_spawn(&pid, TELSND_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err) {
        ADD_FAILURE() << "spawn " << TELSND_PATH << ": " << strerror(err);
        return false;
    }
    pid_ = pid;
    port_ = port;
    // Ready when it has accepted our probe; gone when the port was taken.
    const auto t0 = Clock::now();
    // Polls for up to 10 s until the probe connects.
    while (ms_since(t0) < 10000) {
        // The child exited before a connect, for example because the port was taken, so the caller
        // tries the next port.
        if (!alive()) {
            pid_ = -1;
            return false;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect fails while the service is not yet listening; the loop retries after 20 ms.
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // It may be another test's service on this port: ours prints the
        // accept (or, where it cannot serve this process, the refusal).
        auto ours = [this] {
            return stdout_text().find(" connect") != std::string::npos ||
                   stderr_text().find(" refused: ") != std::string::npos;
        };
        if (connected) {
            // Waits up to 100 × 20 ms = 2 s for the child's own line.
            for (int i = 0; i < 100 && !ours() && alive(); ++i)
                std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
        if (connected) {
            if (ours())
                return true;
            // Something else answered on this port, so our child is killed and the next port is
            // tried.
            stop();
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop();
    return false;
}

// Reaps the child without blocking. pid_ becomes -1 once it has exited, so later kill or waitpid
// calls never reach a reused pid.
bool Telsnd::alive()
{
    if (pid_ < 0)
        return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Returns the raw wait status for the WIF* macros. It returns nullopt when there is no child, kill
// fails, or the child is still running after timeout. The do-while checks at least once, even with
// a zero timeout.
std::optional<int> Telsnd::signal_and_wait(int signo, std::chrono::milliseconds timeout)
{
    if (pid_ < 0 || kill(pid_, signo) != 0)
        return std::nullopt;
    const auto t0 = Clock::now();
    do {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(10ms);
    } while (ms_since(t0) < timeout.count());
    return std::nullopt;
}

// Does nothing when no child is running; otherwise kills with SIGKILL and reaps it, blocking until
// it is gone.
void Telsnd::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// The child is stopped first so that its standard error is complete before it is scanned.
Telsnd::~Telsnd()
{
    stop();
    // A sanitizer report from the service fails the test that caused it.
    const std::string err = stderr_text();
    if (err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "telsnd reported:\n" << err.substr(0, 6000);
    // telsnd's error lines (its other lines on standard error are progress).
    static const std::vector<std::string> markers = {"Error", "cannot ", "Can't ",
                                                     "did not end in time"};
    // Each line that testlog::unexpected_lines picks out with these markers, apart from
    // expected_errors_, fails the test that owns this object.
    for (const auto& line : testlog::unexpected_lines(err, markers, expected_errors_))
        ADD_FAILURE() << "unexpected telsnd error line: " << line;
    // On any failure in the current test, the folder is kept and its path printed for inspection.
    if (!dir_.empty() && !::testing::Test::HasFailure())
        std::filesystem::remove_all(dir_);
    else if (!dir_.empty())
        fprintf(stderr, "telsnd test folder kept: %s\n", dir_.c_str());
}

// Returns the rest of the first line starting with the label, including the tab after it, or ""
// when no line matches. atoi and atol skip that whitespace, so "Threads:\t5" gives 5 and an absent
// field gives 0.
static std::string status_field(int pid, const char* name)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return line.substr(strlen(name));
    return "";
}

int Telsnd::threads() const
{
    return atoi(status_field(pid_, "Threads:").c_str());
}
long Telsnd::rss_kb() const
{
    return atol(status_field(pid_, "VmRSS:").c_str());
}

// Counts occurrences from each previous match plus one, so overlapping matches count too. Polls
// every 20 ms until count is reached or the timeout passes.
bool wait_output(Telsnd& t, const std::string& text, size_t count,
                 std::chrono::milliseconds timeout)
{
    const auto t0 = Clock::now();
    while (ms_since(t0) < timeout.count()) {
        const std::string out = t.stdout_text();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        if (n >= count)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Skips the first report and negative times, such as the -1 end report; each repeat of a second
// fails once.
void expect_each_second_once(const std::vector<long>& times)
{
    std::vector<long> seen;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i] < 0)
            continue;
        if (std::find(seen.begin(), seen.end(), times[i]) != seen.end())
            ADD_FAILURE() << "second " << times[i] << " reported more than once";
        seen.push_back(times[i]);
    }
}

// The played bytes must start with exactly pcm. They may be followed by at most one period of
// bytes, all zero.
void expect_played_exactly(const std::string& played, const std::string& pcm)
{
    ASSERT_GE(played.size(), pcm.size());
    EXPECT_LE(played.size(), pcm.size() + PERIOD_BYTES);
    EXPECT_TRUE(played.compare(0, pcm.size(), pcm) == 0) << "played samples differ from the file";
    EXPECT_EQ(played.find_first_not_of('\0', pcm.size()), std::string::npos)
        << "padding is not silence";
}

// Messages without a time field are skipped. Collection stops after the -1 report, or when no
// message arrives within timeout. Each report pairs its time with the milliseconds since t0.
std::vector<Report> reports_until_end(Client& c, Clock::time_point t0,
                                      std::chrono::milliseconds timeout)
{
    std::vector<Report> out;
    while (auto msg = c.next(timeout)) {
        if (auto t = json_int(*msg, "time")) {
            out.push_back({*t, ms_since(t0)});
            if (*t == -1)
                break;
        }
    }
    return out;
}

// Polls the file's size every 20 ms and gives up after 5 s.
bool wait_played(Telsnd& t, size_t bytes, const std::string& file)
{
    const auto t0 = Clock::now();
    while (file_size(t.path(file)) < bytes) {
        if (ms_since(t0) > 5000)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Returns once the size has held for 400 ms, or after 5 s in all; it does not say which happened.
void wait_played_out(Telsnd& t, const std::string& file)
{
    size_t last = file_size(t.path(file));
    const auto t0 = Clock::now();
    for (auto stable = Clock::now(); ms_since(stable) < 400 && ms_since(t0) < 5000;) {
        std::this_thread::sleep_for(50ms);
        const size_t now = file_size(t.path(file));
        if (now != last) {
            last = now;
            stable = Clock::now();
        }
    }
}

// Reads four bytes little-endian; the caller ensures at + 3 is inside s.
static uint32_t le32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// The recording is a canonical WAV whose header states exactly its data.
void expect_recording_header(const std::string& file)
{
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // The RIFF size counts everything after its own 8 bytes.
    EXPECT_EQ(le32(file, 4), file.size() - 8);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(file, 16), 16u);
    EXPECT_EQ(le32(file, 20), 0x00020001u);  // PCM, 2 channels
    EXPECT_EQ(le32(file, 24), 8000u);
    // Byte rate = 8000 frames/s × 4 bytes per stereo 16-bit frame.
    EXPECT_EQ(le32(file, 28), 32000u);
    EXPECT_EQ(le32(file, 32), 0x00100004u);  // block 4, 16 bits
    EXPECT_EQ(file.substr(36, 4), "data");
    // The data size is the file minus its 44-byte header, so a file cut short or written past its
    // header fails here.
    EXPECT_EQ(le32(file, 40), file.size() - 44);
}

}  // namespace telsnd_test
