// A mutex, its scoped lock and a condition variable that clang's lock
// analysis understands (thread_annotations.h): libstdc++'s std::mutex and
// std::lock_guard carry no annotations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

class TELHID_TSA_CAPABILITY("mutex") CMutex {
public:
    // Constant: a global CMutex is ready before any static constructor runs.
    constexpr CMutex() noexcept = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void lock() TELHID_TSA_ACQUIRE() { m_mutex.lock(); }
    void unlock() TELHID_TSA_RELEASE() { m_mutex.unlock(); }
    bool try_lock() TELHID_TSA_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class CMutexLock;
    std::mutex m_mutex;
};

// Holds a CMutex from construction to destruction, like std::unique_lock
// (and is one underneath, so that CCondition waits on it).
class TELHID_TSA_SCOPED_CAPABILITY CMutexLock {
public:
    explicit CMutexLock(CMutex& mutex) TELHID_TSA_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~CMutexLock() TELHID_TSA_RELEASE() {}
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    // Gives the mutex up early, and takes it again.
    void unlock() TELHID_TSA_RELEASE() { m_lock.unlock(); }
    void lock() TELHID_TSA_ACQUIRE() { m_lock.lock(); }

private:
    friend class CCondition;
    std::unique_lock<std::mutex> m_lock;
};

// std::condition_variable over a CMutexLock. The waits release the mutex
// while they sleep and hold it again when they return, as the analysis
// assumes of a call that keeps the lock. A predicate reading guarded members
// runs with the mutex held: write it as a lambda with
// TELHID_TSA_REQUIRES(mutex).
class CCondition {
public:
    void notify_one() noexcept { m_cond.notify_one(); }
    void notify_all() noexcept { m_cond.notify_all(); }

    void wait(CMutexLock& lock) { m_cond.wait(lock.m_lock); }
    template <class Predicate>
    void wait(CMutexLock& lock, Predicate pred)
    {
        m_cond.wait(lock.m_lock, pred);
    }
    template <class Rep, class Period>
    std::cv_status wait_for(CMutexLock& lock, const std::chrono::duration<Rep, Period>& time)
    {
        return m_cond.wait_for(lock.m_lock, time);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(CMutexLock& lock, const std::chrono::duration<Rep, Period>& time, Predicate pred)
    {
        return m_cond.wait_for(lock.m_lock, time, pred);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(CMutexLock& lock, const std::chrono::time_point<Clock, Duration>& when,
                    Predicate pred)
    {
        return m_cond.wait_until(lock.m_lock, when, pred);
    }

private:
    std::condition_variable m_cond;
};
