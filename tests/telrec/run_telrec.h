// The telrec program run as a user runs it, from a shell.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace telrec_test {

// Runs the telrec program with arguments (a shell text) after env (shell
// assignments, "" for none); its standard output and error together, and
// its exit code (-1 when it did not exit).
inline std::string run_telrec(const std::string& env, const std::string& args, int& code)
{
    std::string out;
    FILE* f = popen((env + "'" TELREC_PATH "' " + args + " 2>&1").c_str(), "r");
    if (!f) {
        code = -1;
        return out;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    const int status = pclose(f);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The same in the test's own environment.
inline std::string run_telrec(const std::string& args, int& code)
{
    return run_telrec("", args, code);
}

}  // namespace telrec_test
