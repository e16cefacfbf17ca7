// Runs the real telsnd against the virtual sound card: a temporary HOME with
// an .asoundrc naming the vsnd devices (vphone plays into played.raw, vother
// into other.raw, vfail fails after a second, vstall never moves once
// started, vbusy is held by another program, vopening's capture opens only
// once opening.fifo has a writer; vtap is a file plugin writing tap.raw;
// gone is a card that is not there), a stand-in amixer first on PATH, and a TCP client (the shared
// telsnd client, which splits the service's messages) that fails the test
// when the connection breaks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error_lines.h"
#include "files.h"
#include "telsnd_client.h"
#include "wav.h"

namespace telsnd_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using support::read_file;
using support::write_file;
size_t file_size(const std::string& path);  // 0 when missing

// 16-bit samples of a recognisable pattern (no two neighbouring frames equal),
// `frames` frames of `channels` channels.
std::string pattern_pcm(size_t frames, int channels, uint32_t seed = 1);
// A canonical 44-byte-header WAV file around pcm.
using support::make_wav;

// The recording is a canonical 16-bit stereo 8000 Hz WAV whose header states
// exactly its data.
void expect_recording_header(const std::string& file);

// The value of the integer member "name" of a message, if present.
std::optional<long> json_int(const std::string& msg, const std::string& name);

class Client {
public:
    explicit Client(int port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& text);
    // Next complete message within the timeout, or nullopt.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5000ms);
    // Next message that contains `needle`, skipping others.
    std::optional<std::string> wait_for(const std::string& needle,
                                        std::chrono::milliseconds timeout = 5000ms);
    void close()
    {
        reported_closed_ = true;  // the test's own doing
        client_.close();
    }
    int fd() const { return client_.fd(); }

private:
    // Fails the test once when the connection has ended.
    std::optional<std::string> checked(std::optional<std::string> msg);

    int port_;
    bool reported_closed_ = false;
    support::CTelsndClient client_;
};

class Telsnd {
public:
    // Starts the service with `options` before the port; fails the test when
    // it cannot. extra_env entries ("NAME=value") are added to its
    // environment, replacing the test's own.
    explicit Telsnd(std::vector<std::string> options = {}, std::vector<std::string> extra_env = {});
    ~Telsnd();
    Telsnd(const Telsnd&) = delete;
    Telsnd& operator=(const Telsnd&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    bool alive();
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string played() const { return read_file(path("played.raw")); }
    std::string stderr_text() const { return read_file(path("stderr.txt")); }
    std::string stdout_text() const { return read_file(path("stdout.txt")); }
    std::string amixer_log() const { return read_file(path("amixer.log")); }
    // telsnd's error lines on standard error that contain `substring` belong
    // to the test; any other fails it when the service is stopped.
    void expect_error(const std::string& substring) { expected_errors_.push_back(substring); }
    // Sends signo to the service and waits up to `timeout` for it to end: its
    // wait status, or nullopt when it still runs then.
    std::optional<int> signal_and_wait(int signo, std::chrono::milliseconds timeout);
    // Threads and resident memory (kB) of the running service.
    int threads() const;
    long rss_kb() const;

private:
    bool start_on(int port);
    void stop();

    std::vector<std::string> options_;
    std::vector<std::string> extra_env_;
    std::string dir_;
    std::vector<std::string> expected_errors_;
    int port_ = -1;
    int pid_ = -1;
};

// Milliseconds since t0.
inline long ms_since(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The service's commands.
using support::play_cmd;
using support::record_cmd;

// Waits until the service's standard output mentions `text` `count` times
// (a playback or recording thread finished); false after the timeout.
bool wait_output(Telsnd& t, const std::string& text, size_t count = 1,
                 std::chrono::milliseconds timeout = 8000ms);

// 125 ms of 16-bit stereo at 8000 Hz: one period of the test files.
inline constexpr size_t PERIOD_BYTES = 4000;

// The played bytes are the samples, then at most one period of silence.
void expect_played_exactly(const std::string& played, const std::string& pcm);

struct Report {
    long time;
    long at_ms;  // since the t0 given
};

// Collects progress reports until time -1 (or the timeout).
std::vector<Report> reports_until_end(Client& c, Clock::time_point t0,
                                      std::chrono::milliseconds timeout = 8000ms);

// Waits until the device's file (played.raw of vphone by default) holds at
// least `bytes`: the playback has reached the device. false after 5 s.
bool wait_played(Telsnd& t, size_t bytes, const std::string& file = "played.raw");

// The most telsnd hands to a device ahead of what it plays (its buffer): a
// playback that goes on past a pause shows within this.
inline constexpr auto DEVICE_BUFFER = 500ms;

// The device drains after the last report: waits until the device's file
// (played.raw of vphone by default) stops growing (at most 5 s).
void wait_played_out(Telsnd& t, const std::string& file = "played.raw");

// The progress reports of one playback or recording, in order (the start
// report's 0 first, -1 last): reports come at most once per second, so after
// the start report each elapsed second appears at most once.
void expect_each_second_once(const std::vector<long>& times);

}  // namespace telsnd_test
