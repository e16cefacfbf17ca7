/*
 * Makes and checks the page's secret. create_token draws 32 random bytes and writes them as 64
 * lowercase hex digits to the path token_path picks. read_token takes the secret back, accepting
 * only a first line of exactly that length. The request checks compare that secret in constant
 * time, match the Host header exactly and pull one value out of a Cookie header. session_cookie
 * builds the cookie that carries the secret as the session.
 */
#include "web_auth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace telrec {

std::string token_path(const std::string& data_dir)
{
    if (const char* x = getenv("XDG_RUNTIME_DIR"); x && *x == '/')
        return std::string(x) + "/telrec-web.token";
    return data_dir + "/web.token";
}

std::optional<std::string> create_token(const std::string& path, std::string& error)
{
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR and
    // goes on from where it stopped.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("no random bytes for the page's secret: ") + strerror(errno);
            return std::nullopt;
        }
        got += size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    // Written whole under another name, then put in place: a reader never
    // sees half a secret, and the file is 0600 from its first byte.
    const std::string tmp = path + ".new";
    // A .new file left by an earlier failed run would otherwise make the O_EXCL open fail.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = tmp + ": " + strerror(errno);
        return std::nullopt;
    }
    const std::string line = token + "\n";
    const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
    // Saved before close, which may change errno.
    const int write_errno = errno;
    close(fd);
    // rename puts the new secret in place of the old in one step. On any failure the temporary
    // file is removed, and no secret is returned.
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + strerror(written ? errno : write_errno);
        unlink(tmp.c_str());
        return std::nullopt;
    }
    return token;
}

std::optional<std::string> read_token(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    std::string token;
    if (!in || !std::getline(in, token) || token.size() != 64) {
        error = "no secret for the page in " + path + " (is telrec running with its page?)";
        return std::nullopt;
    }
    return token;
}

bool same_secret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool host_allowed(const std::string& host, int port)
{
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

std::optional<std::string> cookie_value(const std::string& header, const std::string& name)
{
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(at, end - at);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? "" : pair.substr(first);
        const size_t eq = pair.find('=');
        // The name must match the whole part before '=', so with name "a" the pair "ab=1" is
        // skipped. The first matching pair wins, and "a=" gives an empty value. For example, "x=1;
        // telrec_session=f0" gives "f0".
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
            return pair.substr(eq + 1);
        at = end + 1;
    }
    return std::nullopt;
}

std::string session_cookie(const std::string& token)
{
    return std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace telrec
