// A real PostgreSQL 15 server for a test: Debian's binaries run as an
// unprivileged user (postgres when the test runs as root) on a cluster in a
// temporary folder, listening on a free loopback port with password
// (scram-sha-256) authentication only. The server can be stopped and
// started again on the same port and data.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace support {

inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";

class CPostgresServer {
public:
    static bool available()
    {
        return access((std::string(kPostgresBin) + "/initdb").c_str(), X_OK) == 0;
    }

    ~CPostgresServer()
    {
        if (running_)
            stop();
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    // Makes the cluster (superuser "telrec" with the password) and starts
    // it. false with error() set.
    bool create(const std::string& password)
    {
        char tmpl[] = "/tmp/telrec-pg-XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("mkdtemp");
        dir_ = tmpl;
        password_ = password;
        if (geteuid() == 0) {
            // The server refuses to run as root.
            if (system(("chown postgres:postgres '" + dir_ + "'").c_str()) != 0)
                return fail("chown");
            as_user_ = "setpriv --reuid=postgres --regid=postgres --clear-groups ";
        }
        if (!run("umask 077 && printf '%s\\n' '" + password + "' > '" + dir_ + "/pw'"))
            return fail("password file");
        if (!run(std::string(kPostgresBin) + "/initdb -D '" + dir_ +
                 "/data' -U telrec --auth=scram-sha-256 --pwfile='" + dir_ +
                 "/pw' --no-sync -E UTF8 --locale=C.UTF-8 > '" + dir_ + "/initdb.log' 2>&1"))
            return fail("initdb (see " + dir_ + "/initdb.log)");
        port_ = free_port();
        return start();
    }

    bool start()
    {
        if (!run(std::string(kPostgresBin) + "/pg_ctl -D '" + dir_ + "/data' -l '" + dir_ +
                 "/server.log' -w -t 60 -o \"-p " + std::to_string(port_) + " -k '" + dir_ +
                 "' -c listen_addresses=127.0.0.1 -c fsync=off\" start > /dev/null"))
            return fail("pg_ctl start (see " + dir_ + "/server.log)");
        running_ = true;
        return true;
    }

    // Fast shutdown: open connections are cut, as when the server goes away.
    bool stop()
    {
        running_ = false;
        return run(std::string(kPostgresBin) + "/pg_ctl -D '" + dir_ +
                   "/data' -m fast -w stop > /dev/null") ||
               fail("pg_ctl stop");
    }

    // A URL for this database, with the password or another.
    std::string url(const std::string& database = "postgres") const
    {
        return url_with(password_, database);
    }
    std::string url_with(const std::string& password, const std::string& database) const
    {
        return "postgresql://telrec" + (password.empty() ? "" : ":" + password) +
               "@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }
    // Runs SQL through psql as the superuser; its output.
    std::string psql(const std::string& sql, const std::string& database = "postgres") const
    {
        std::string out;
        FILE* f = popen(("PGPASSWORD='" + password_ + "' " + std::string(kPostgresBin) +
                         "/psql -X -A -t -q -h 127.0.0.1 -p " + std::to_string(port_) +
                         " -U telrec -d " + database + " -c \"" + sql + "\" 2>&1")
                            .c_str(),
                        "r");
        if (!f)
            return "popen failed";
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            out.append(buf, n);
        pclose(f);
        return out;
    }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

private:
    bool run(const std::string& command)
    {
        return system((as_user_ + "sh -c \"" + escape(command) + "\"").c_str()) == 0;
    }
    static std::string escape(const std::string& s)
    {
        std::string out;
        for (const char c : s) {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                out += '\\';
            out += c;
        }
        return out;
    }
    bool fail(const std::string& what)
    {
        error_ = what;
        return false;
    }
    static int free_port()
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(s);
        return port;
    }

    std::string dir_;
    std::string password_;
    std::string as_user_;
    std::string error_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace support
