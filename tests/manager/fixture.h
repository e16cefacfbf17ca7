// Test fixture of the manager tests: the library is driven only through its
// exported functions, against virtual telephones.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <telhid.h>
#include "deadline_reader.h"
#include "support/capture.h"
#include "support/error_lines.h"
#include "support/event_log.h"
#include "vtel.h"

namespace mgrtest {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

using support::event_t;
using support::EventLog;
using support::parse_json;

// Names of the announcement events in both languages.
inline const char* const kAttached[2] = {"电话机插入 ", "Phone attached"};
inline const char* const kRemoved[2] = {"电话机拔出", "Phone removed"};

bool is_attached(const event_t& e);
bool is_removed(const event_t& e);
bool is_key(const event_t& e);

// A TCP listener on 127.0.0.1 standing in for the application's event port.
class TcpPeer {
public:
    // receive_buffer > 0: the accepted connection's receive buffer size
    // (SO_RCVBUF), so that a peer that does not read fills up soon.
    explicit TcpPeer(int receive_buffer = 0);
    ~TcpPeer();
    int port() const { return port_; }
    bool accept_client(std::chrono::milliseconds timeout);
    // Next line (with its line feed), or nullopt after the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    void close_client();
    void close_listener();

private:
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int port_ = 0;
    support::CDeadlineReader reader_;
};

struct attached_phone_t {
    vtel::CPhone phone;
    int dev = -1;
};

// An error line of the library that the test did not declare with
// expect_error() fails it (tests/support/error_lines.h).
class ManagerTest : public testing::Test {
protected:
    void TearDown() override;
    void expect_error(const std::string& substring) { errors_.expect_error(substring); }

    void start();
    // Plugs a telephone and waits for its announcement.
    attached_phone_t attach(const vtel::phone_cfg_t& cfg = {});
    std::optional<event_t> wait_event(const std::function<bool(const event_t&)>& match,
                                      std::chrono::milliseconds timeout = 5000ms, size_t nth = 1)
    {
        return log.wait(match, timeout, nth);
    }

    EventLog log;

private:
    testlog::ErrorLineCheck errors_;
};

// A manager test with a home folder of its own ($HOME points at it for the
// test), for the user's configuration file.
class ConfigHomeTest : public ManagerTest {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/telhid-home-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        std::filesystem::create_directories(home / ".config");
        ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        std::filesystem::remove_all(home);
    }
    void write_config(const std::string& text)
    {
        std::ofstream(home / ".config" / ".vexconfig", std::ios::binary) << text;
    }

    std::filesystem::path home;
};

// Opcodes the tests look for in what the telephones receive.
constexpr uint8_t OP_USB_ONLINE = 0x6A;
constexpr uint8_t OP_READ_VERSION = 0x01;
constexpr uint8_t OP_FLASH_TIME = 0x24;
constexpr uint8_t OP_DTMF = 0x11;

// A hot-plug message as the kernel sends it for a HID device.
std::vector<std::string> hid_uevent(const std::string& action, const std::string& subsystem,
                                    const std::string& hid_id);

int thread_count();

// Real files that stand in for telephones' hidraw nodes (a virtual
// telephone's path may name one): the library claims a telephone with a
// lock on its node, and opens the node itself before hidapi does. The
// folder and its files go when this does.
class NodeFiles {
public:
    NodeFiles();
    ~NodeFiles();
    NodeFiles(const NodeFiles&) = delete;
    NodeFiles& operator=(const NodeFiles&) = delete;
    // Creates (or keeps) the file `name` with this mode; returns its path.
    std::string make(const std::string& name, unsigned mode = 0600);

private:
    std::string dir_;
};

// What the library has printed so far (tests/support/capture.h).
using support::StdoutCapture;

}  // namespace mgrtest
