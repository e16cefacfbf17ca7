// One telrec service per user: an exclusive lock on a file in the user's
// data folder, holding the holder's pid for the message of the next one.
#pragma once

#include <string>

namespace telrec {

class CInstanceLock {
public:
    CInstanceLock() = default;
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // Takes the lock of path; false with error() set when another process
    // holds it (naming its pid) or the file cannot be opened.
    bool take(const std::string& path);
    const std::string& error() const { return error_; }

    // The pid written in path by the holder while it holds the lock, or 0.
    static int holder(const std::string& path);

private:
    int fd_ = -1;
    std::string error_;
};

}  // namespace telrec
