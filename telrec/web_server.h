// telrec's page: the call log in the user's browser, served on
// 127.0.0.1 by the service itself (cpp-httplib), with every script, style
// and icon built into the program (web_assets.h).
//
// Every request passes, in this order: the kernel's owner of the
// connection's other end must be the service's user (core/sock_owner.h);
// the Host header must name 127.0.0.1 or localhost with this port; the
// session cookie must carry the secret (web_auth.h), which /login?token=
// turns into the cookie; a POST must also carry it in the header only the
// page's own script adds. Anything else gets 403, logged once per user
// and reason.
//
// Threads: the server's own (its listener and its pool); the service's loop
// only starts and stops it. What the page shows comes from the log through
// its own connection (web_calls.h), never from the service's models.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "web_calls.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace telrec {

class CWebServer {
public:
    CWebServer();
    // Stops the server.
    ~CWebServer();
    CWebServer(const CWebServer&) = delete;
    CWebServer& operator=(const CWebServer&) = delete;

    // Opens the log at db_path, listens on 127.0.0.1:port (0 takes a free
    // port) and serves on its own threads until stop. false with error set
    // when the log or the port cannot be had.
    bool start(const std::string& db_path, int port, const std::string& token, std::string& error);
    // The page reads the office's log (CWebCalls::use_office). Call before
    // start.
    void use_office(const std::string& url, const std::string& desk,
                    const std::string& recordings_dir)
    {
        calls_.use_office(url, desk, recordings_dir);
    }
    // Waits for the requests being served. Safe to call twice.
    void stop();
    // The port it listens on, 0 before start.
    int port() const { return port_; }

private:
    void routes();
    // The pre-routing check: true when the request may go on; otherwise the
    // 403 (or the login's redirect) is in res.
    bool admit(const httplib::Request& req, httplib::Response& res);
    void refuse(httplib::Response& res, unsigned uid, const std::string& why);
    void serve_recording(const httplib::Request& req, httplib::Response& res);
    void delete_call(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    CWebCalls calls_;
    std::string token_;  // set before the server starts, read-only after
    int port_ = 0;       // likewise

    std::mutex refused_mutex_;
    std::set<std::string> refused_;  // "uid reason" already logged; refused_mutex_
};

}  // namespace telrec
