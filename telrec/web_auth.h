// The checks every request to telrec's page passes (web_server.cpp):
// the per-user secret, the session cookie and the Host header.
//
// Any local user can reach a loopback port, and any web page the user has
// open can make the browser send requests to it. The kernel names the
// connection's owner (core/sock_owner.h); the secret keeps out the other
// pages: they cannot read it, so they cannot send it, and the Host check
// stops a page that rebinds its own name to 127.0.0.1.
#pragma once

#include <optional>
#include <string>

namespace telrec {

// The cookie that carries the session, the header the page's own script
// adds to a state-changing request, and the path that turns the secret in
// the address `telrec open` gives the browser into the cookie.
inline constexpr const char* kSessionCookie = "telrec_session";
inline constexpr const char* kTokenHeader = "X-Telrec-Token";
inline constexpr const char* kLoginPath = "/login";

// Where the secret lives: $XDG_RUNTIME_DIR (the user's own 0700 folder,
// gone at logout), else data_dir.
std::string token_path(const std::string& data_dir);

// A new secret (64 hex digits from the kernel's random source) written to
// path, mode 0600, replacing the last run's. nullopt with error set on
// failure.
std::optional<std::string> create_token(const std::string& path, std::string& error);

// The secret a running service wrote; nullopt with error set when there is
// none.
std::optional<std::string> read_token(const std::string& path, std::string& error);

// Compares in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

// Whether host (the Host header) names this page: 127.0.0.1 or localhost
// with port. Any other name is a page that rebound its own.
bool host_allowed(const std::string& host, int port);

// The value of cookie name in a Cookie header, nullopt when absent.
std::optional<std::string> cookie_value(const std::string& header, const std::string& name);

// The Set-Cookie value that keeps the session: unreadable by scripts, never
// sent with a request another site starts.
std::string session_cookie(const std::string& token);

}  // namespace telrec
