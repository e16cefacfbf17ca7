#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "core/sock_owner.h"
#include "web_assets.h"
#include "web_auth.h"

namespace telrec {

namespace {

// One line on standard error per complaint, under the page's own prefix; used for failed queries
// and for refused requests.
void complain(const std::string& text)
{
    std::cerr << "telrec: page: " << text << std::endl;
}

// An empty indentation makes jsoncpp write the whole value on one line.
void send_json(httplib::Response& res, const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    res.set_content(Json::writeString(w, v), "application/json");
}

// Error answers are JSON as well, {"error": text}, with the given HTTP status.
void send_error(httplib::Response& res, int status, const std::string& text)
{
    res.status = status;
    Json::Value v(Json::objectValue);
    v["error"] = text;
    send_json(res, v);
}

// The user who holds the socket at the request's other end: its local
// address is the request's remote one. nullopt when the kernel does not
// say (never served).
std::optional<sock_owner_t> peer_owner(const httplib::Request& req)
{
    sockaddr_in peer{}, ours{};
    peer.sin_family = ours.sin_family = AF_INET;
    if (inet_pton(AF_INET, req.remote_addr.c_str(), &peer.sin_addr) != 1 ||
        inet_pton(AF_INET, req.local_addr.c_str(), &ours.sin_addr) != 1 || req.remote_port <= 0 ||
        req.local_port <= 0)
        return std::nullopt;
    // The lookup takes socket addresses, so the ports go to network byte order like any
    // sockaddr_in.
    peer.sin_port = htons(uint16_t(req.remote_port));
    ours.sin_port = htons(uint16_t(req.local_port));
    sock_owner_t owner{};
    // A nonzero result from sock_owner_lookup means no owner was found; the request is then
    // refused as from an unknown user.
    if (sock_owner_lookup(reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&ours),
                          &owner) != 0)
        return std::nullopt;
    return owner;
}

// The page's filters from the query string; false with error set when one
// is malformed.
bool parse_query(const httplib::Request& req, CWebQuery& q, std::string& error)
{
    // A parameter that is absent reads as "" from httplib, which in CWebQuery means no filter; the
    // page's "telephone" parameter fills serial.
    q.number = req.get_param_value("number");
    q.serial = req.get_param_value("telephone");
    q.direction = req.get_param_value("direction");
    if (!q.direction.empty() && q.direction != "in" && q.direction != "out" &&
        q.direction != "missed") {
        error = "direction is in, out or missed";
        return false;
    }
    // since becomes a time_point through local_date; text that is not a date is refused rather
    // than ignored.
    if (const std::string since = req.get_param_value("since"); !since.empty()) {
        q.since = local_date(since);
        if (!q.since) {
            error = "since is a date YYYY-MM-DD";
            return false;
        }
    }
    // until goes through local_date_after because q.until is an exclusive bound: calls that start
    // before it.
    if (const std::string until = req.get_param_value("until"); !until.empty()) {
        q.until = local_date_after(until);
        if (!q.until) {
            error = "until is a date YYYY-MM-DD";
            return false;
        }
    }
    // before_id only counts with before_start; an id that is empty or has anything after its
    // digits is refused, e.g. "12x", where strtoll stops at 'x' and leaves *end non-zero.
    q.before_start = req.get_param_value("before_start");
    if (!q.before_start.empty()) {
        char* end = nullptr;
        const std::string id = req.get_param_value("before_id");
        q.before_id = strtoll(id.c_str(), &end, 10);
        if (id.empty() || *end) {
            error = "before_id is a call's id";
            return false;
        }
    }
    // atoi gives 0 for text that is not a number, so "abc" falls outside 1 to 500 and is refused;
    // an absent limit keeps the default of 50.
    if (const std::string limit = req.get_param_value("limit"); !limit.empty()) {
        q.limit = atoi(limit.c_str());
        if (q.limit < 1 || q.limit > 500) {
            error = "limit is 1 to 500";
            return false;
        }
    }
    return true;
}

// The route's regex admits only 1 to 18 digits, so the id always fits int64_t and strtoll needs no
// error check.
int64_t call_id(const httplib::Request& req)
{
    return strtoll(req.matches[1].str().c_str(), nullptr, 10);
}

// Names ending ".wav" are audio/wav; any other, e.g. "a.mp3" or one with no extension, is served
// as audio/mpeg.
const char* recording_type(const std::string& path)
{
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".wav") == 0 ? "audio/wav"
                                                                            : "audio/mpeg";
}

}  // namespace

CWebServer::CWebServer() = default;

// Stopping here joins the server thread before the members it uses are destroyed; stop returns at
// once when start never launched it.
CWebServer::~CWebServer()
{
    stop();
}

bool CWebServer::start(const std::string& db_path, int port, const std::string& token,
                       std::string& error)
{
    // The log is opened first: on failure no server exists and stop has nothing to join.
    if (!calls_.open(db_path, error))
        return false;
    token_ = token;
    server_ = std::make_unique<httplib::Server>();
    // The page's own requests and a few players' range requests: a small
    // pool is plenty.
    server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
    // A page left open polls every second; a connection idle longer is
    // closed soon, so stopping the service does not wait on it.
    server_->set_keep_alive_timeout(2);
    // These headers go on every answer, refusals and errors included.
    server_->set_default_headers({
        // Nothing from elsewhere, no inline script, never inside a frame.
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "media-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    // httplib's default is SO_REUSEPORT, with which a second listener of
    // the same user shares the port (and its connections) instead of
    // failing: only SO_REUSEADDR, for a restart beside old connections.
    server_->set_socket_options([](socket_t s) {
        const int yes = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Returning Handled stops httplib before routing, with the response admit or refuse already
    // filled (403 or the login redirect); Unhandled passes the request on to the routes.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    routes();
    // Port 0 asks for any free port on loopback; the port in use is kept in port_, which admit's
    // Host check needs.
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            error = std::string("no free port on 127.0.0.1: ") + strerror(errno);
            return false;
        }
    } else if (!server_->bind_to_port("127.0.0.1", port)) {
        error = "port " + std::to_string(port) + " on 127.0.0.1 is taken (" + strerror(errno) +
                "); --web-port chooses another";
        return false;
    } else {
        port_ = port;
    }
    // Binding already succeeded, so the thread only accepts and serves; start waits below until
    // the server reports running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void CWebServer::stop()
{
    // Not joinable when start never reached the thread or stop already ran, so calling stop twice,
    // as the destructor may, is harmless.
    if (!thread_.joinable())
        return;
    // Stopping the server makes listen_after_bind return, which lets the join finish.
    server_->stop();
    thread_.join();
}

bool CWebServer::admit(const httplib::Request& req, httplib::Response& res)
{
    const std::optional<sock_owner_t> owner = peer_owner(req);
    if (!owner || !sock_owner_is(*owner, geteuid())) {
        refuse(res, owner ? unsigned(owner->uid) : ~0u,
               owner ? "not the service's user" : "its user is unknown");
        return false;
    }
    if (!host_allowed(req.get_header_value("Host"), port_)) {
        refuse(res, owner->uid, "Host '" + req.get_header_value("Host") + "' is not this page");
        return false;
    }
    // Every login request ends here: a wrong secret with 403, a right one with a 303 to / that
    // carries the session cookie.
    if (req.path == kLoginPath && req.method == "GET") {
        if (!same_secret(req.get_param_value("token"), token_)) {
            refuse(res, owner->uid, "wrong or no secret in the address");
            return false;
        }
        // The secret leaves the address bar: from now on the cookie has it.
        res.set_header("Set-Cookie", session_cookie(token_));
        res.set_redirect("/", 303);
        return false;
    }
    const std::optional<std::string> cookie =
        cookie_value(req.get_header_value("Cookie"), kSessionCookie);
    // Every other request needs the session cookie holding the same secret.
    if (!cookie || !same_secret(*cookie, token_)) {
        refuse(res, owner->uid, "no session (open the page with telrec open)");
        return false;
    }
    // Requests that change something, such as the delete POST, also carry the secret in a header,
    // which the page's script takes from index.html; the cookie alone is not enough for them.
    if (req.method != "GET" && req.method != "HEAD" &&
        !same_secret(req.get_header_value(kTokenHeader), token_)) {
        refuse(res, owner->uid, req.method + " without the page's " + kTokenHeader + " header");
        return false;
    }
    return true;
}

// The client sees the reason as plain text; uid ~0u is written as an unknown user.
void CWebServer::refuse(httplib::Response& res, unsigned uid, const std::string& why)
{
    res.status = 403;
    res.set_content("403 Forbidden: " + why + "\n", "text/plain; charset=utf-8");
    const std::string who =
        uid == ~0u ? std::string("an unknown user") : "uid " + std::to_string(uid);
    {
        std::lock_guard<std::mutex> lock(refused_mutex_);
        // Once per user and reason: a page retrying does not fill the journal.
        if (refused_.size() > 1000 || !refused_.insert(who + " " + why).second)
            return;
    }
    // Logged after refused_mutex_ is released, so writing to standard error does not hold it.
    complain("request from " + who + " refused: " + why);
}

void CWebServer::routes()
{
    auto& s = *server_;
    s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        const web_asset_t* a = find_web_asset("index.html");
        std::string page(reinterpret_cast<const char*>(a->data), a->size);
        // The page's script reads the secret from here for its POSTs; no
        // other site can read this page (same origin, Host checked).
        const std::string mark = "{{TOKEN}}";
        // Only the first {{TOKEN}} mark is replaced; a page without the mark is served unchanged.
        if (const size_t at = page.find(mark); at != std::string::npos)
            page.replace(at, mark.size(), token_);
        res.set_content(page, a->type);
    });
    // Only these three names can reach find_web_asset: the regex's capture is the asset's name.
    s.Get(R"(/(app\.js|style\.css|icon\.svg))",
          [](const httplib::Request& req, httplib::Response& res) {
              const web_asset_t* a = find_web_asset(req.matches[1].str());
              res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
          });
    s.Get("/api/calls", [this](const httplib::Request& req, httplib::Response& res) {
        CWebQuery q;
        std::string error;
        // Malformed filters are the client's error (400) and are not logged; a failing query is
        // the server's (500) and is.
        if (!parse_query(req, q, error))
            return send_error(res, 400, error);
        const std::optional<Json::Value> v = calls_.calls(q, error);
        if (!v) {
            complain(error);
            return send_error(res, 500, error);
        }
        send_json(res, *v);
    });
    s.Get("/api/live", [this](const httplib::Request&, httplib::Response& res) {
        std::string error;
        const std::optional<Json::Value> v = calls_.live(error);
        if (!v) {
            complain(error);
            return send_error(res, 500, error);
        }
        send_json(res, *v);
    });
    s.Get("/api/chart", [this](const httplib::Request& req, httplib::Response& res) {
        CWebQuery q;
        std::string error;
        if (!parse_query(req, q, error))
            return send_error(res, 400, error);
        const std::optional<Json::Value> v = calls_.chart(q, error);
        if (!v) {
            complain(error);
            return send_error(res, 500, error);
        }
        send_json(res, *v);
    });
    s.Get("/api/telephones", [this](const httplib::Request&, httplib::Response& res) {
        std::string error;
        const std::optional<Json::Value> v = calls_.telephones(error);
        if (!v) {
            complain(error);
            return send_error(res, 500, error);
        }
        send_json(res, *v);
    });
    // The digit limit in the regex keeps call_id's conversion within int64_t.
    s.Get(
        R"(/api/calls/(\d{1,18})/recording)",
        [this](const httplib::Request& req, httplib::Response& res) { serve_recording(req, res); });
    // A POST, so admit has already demanded the secret header.
    s.Post(R"(/api/calls/(\d{1,18})/delete)",
           [this](const httplib::Request& req, httplib::Response& res) { delete_call(req, res); });
}

void CWebServer::serve_recording(const httplib::Request& req, httplib::Response& res)
{
    std::string path, error;
    // The office flag is the parameter's presence alone, whatever its value; the outcomes not
    // listed, no_call and in_progress, both answer 404 "no such call".
    switch (calls_.recording(call_id(req), req.has_param("office"), path, error)) {
    case CWebCalls::found_t::yes: break;
    case CWebCalls::found_t::failed: complain(error); return send_error(res, 500, error);
    case CWebCalls::found_t::no_recording: return send_error(res, 404, "the call has no recording");
    case CWebCalls::found_t::other_desk:
        return send_error(res, 404, "the recording is on desk " + error);
    case CWebCalls::found_t::unreachable:
        return send_error(res, 503, "the office's call log cannot be reached");
    default: return send_error(res, 404, "no such call");
    }
    // The file is opened here and its descriptor stays open until httplib's release callback
    // closes it; a path that is not a regular file is answered as gone, with EINVAL's text.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::string why = strerror(fd < 0 ? errno : EINVAL);
        if (fd >= 0)
            close(fd);
        return send_error(res, 404, "the recording is gone (" + why + ")");
    }
    if (req.has_param("download")) {
        // Only the last path component is offered; a path without '/' gives npos + 1 = 0, i.e. the
        // whole path.
        std::string name = path.substr(path.find_last_of('/') + 1);
        for (char& c : name)  // the name is the log's, but stays a plain token
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                c = '_';
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    res.set_header("Accept-Ranges", "bytes");
    // The file is read as the player asks for it (httplib answers a Range
    // with 206 and the part): a long recording is never held in memory.
    res.set_content_provider(
        size_t(st.st_size), recording_type(path),
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
            // Each call reads at most 64 KiB at the offset httplib asks for, and httplib calls
            // again for the rest; a read of zero or less, e.g. when the file shrank, ends the
            // response.
            char buf[65536];
            const ssize_t n = pread(fd, buf, std::min(length, sizeof buf), off_t(offset));
            if (n <= 0)
                return false;
            sink.write(buf, size_t(n));
            return true;
        },
        [fd](bool) { close(fd); });
}

void CWebServer::delete_call(const httplib::Request& req, httplib::Response& res)
{
    const int64_t id = call_id(req);
    std::string path, error;
    // The same office flag as for recordings; no_call and no_recording fall to the default 404.
    switch (calls_.remove(id, req.has_param("office"), path, error)) {
    case CWebCalls::found_t::yes: break;
    case CWebCalls::found_t::failed: complain(error); return send_error(res, 500, error);
    case CWebCalls::found_t::in_progress: return send_error(res, 409, "the call is in progress");
    case CWebCalls::found_t::other_desk:
        return send_error(res, 409,
                          "the call was logged on desk " + error + ": only that desk deletes it");
    case CWebCalls::found_t::unreachable:
        return send_error(res, 503, "the office's call log cannot be reached");
    default: return send_error(res, 404, "no such call");
    }
    // The answer is {"deleted": id}; the path that remove filled is not sent to the page.
    Json::Value v(Json::objectValue);
    v["deleted"] = Json::Int64(id);
    send_json(res, v);
}

}  // namespace telrec
