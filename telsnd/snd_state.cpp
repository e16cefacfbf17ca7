#include "snd_state.h"

#include <chrono>
#include <cstring>

#include "core/mutex.h"

#include "snd_status.h"

std::atomic<int> play_status{SND_IDLE};
std::atomic<int> record_status{SND_IDLE};

namespace {

// Guards the playback generation and every store of SND_IDLE into
// play_status, so a superseded thread cannot idle a newer playback; the
// condition wakes pause, gap and idle waits on any state change. Taken under
// the command locks; the report lock (snd_shared.cpp) is taken under it.
CMutex m_state_lock TELHID_TSA_ACQUIRED_AFTER(m_play_cmd_lock, m_record_cmd_lock);
CCondition m_state_cv;
unsigned m_play_gen TELHID_TSA_GUARDED_BY(m_state_lock) = 0;
thread_local unsigned t_play_gen = 0;  // generation of the playback this thread runs
// The recording's generation, and whether its device is still opening: a
// stop then gives up on it at once (an open can block for as long as
// another program holds the card), and the thread, when its open returns,
// sees that it is no longer the current recording.
unsigned m_record_gen TELHID_TSA_GUARDED_BY(m_state_lock) = 0;
bool m_record_opening TELHID_TSA_GUARDED_BY(m_state_lock) = false;
char m_record_device[SND_DEVICE_SIZE] TELHID_TSA_GUARDED_BY(m_state_lock) = {};

void SNDWAV_P_Notify()
{
    CMutexLock lock(m_state_lock);
    m_state_cv.notify_all();
}

// state from -> to, waking waiters when it changed.
void SNDWAV_P_Move(std::atomic<int>& state, int from, int to)
{
    if (state.compare_exchange_strong(from, to))
        SNDWAV_P_Notify();
}

bool SNDWAV_P_Current() TELHID_TSA_REQUIRES(m_state_lock)
{
    return t_play_gen == m_play_gen;
}

}  // namespace

void Pause_Play_Wav()
{
    SNDWAV_P_Move(play_status, SND_RUNNING, SND_PAUSED);
}
void Resume_Play_Wav()
{
    SNDWAV_P_Move(play_status, SND_PAUSED, SND_RUNNING);
}

void Exit_Play_Wav()
{
    SNDWAV_P_Move(play_status, SND_RUNNING, SND_STOP);
    SNDWAV_P_Move(play_status, SND_PAUSED, SND_STOP);
}

void Exit_Record_Wav()
{
    CMutexLock lock(m_state_lock);
    if (record_status == SND_RUNNING && m_record_opening) {
        // Its device is still opening and may stay so for as long as another
        // program holds it: given up on, it ends here, as a recording that
        // its card ended, and the next recordwave starts at once.
        // The reports before the idle state: a recordwave that follows
        // claims the reports for its own connection.
        ++m_record_gen;
        m_record_opening = false;
        telsnd::note_failure(0, "cannot open device", m_record_device,
                             "still opening when the recording was stopped");
        sendTimerInfo(telsnd::clock_ms(), -1, SND_REPORT_RECORD);
        sendErrorInfo(SND_REPORT_RECORD);
        record_status = SND_IDLE;
        m_state_cv.notify_all();
        return;
    }
    int expected = SND_RUNNING;
    if (record_status.compare_exchange_strong(expected, SND_STOP))
        m_state_cv.notify_all();
}

bool SNDWAV_WaitPlayIdle(int ms)
{
    CMutexLock lock(m_state_lock);
    return m_state_cv.wait_for(lock, std::chrono::milliseconds(ms),
                               [] { return play_status == SND_IDLE; });
}

bool SNDWAV_WaitRecordIdle(int ms)
{
    CMutexLock lock(m_state_lock);
    return m_state_cv.wait_for(lock, std::chrono::milliseconds(ms),
                               [] { return record_status == SND_IDLE; });
}

void SNDWAV_WaitRecordNotStopping(int ms)
{
    CMutexLock lock(m_state_lock);
    m_state_cv.wait_for(lock, std::chrono::milliseconds(ms),
                        [] { return record_status != SND_STOP; });
}

void SNDWAV_ForcePlayIdle()
{
    CMutexLock lock(m_state_lock);
    ++m_play_gen;  // the old thread now sees SND_STOP and will not idle the next playback
    play_status = SND_IDLE;
    m_state_cv.notify_all();
}

unsigned SNDWAV_NewPlay()
{
    CMutexLock lock(m_state_lock);
    return ++m_play_gen;
}

void SNDWAV_AdoptPlay(unsigned gen)
{
    t_play_gen = gen;
}

bool SNDWAV_PlayCurrent()
{
    CMutexLock lock(m_state_lock);
    return SNDWAV_P_Current();
}

bool SNDWAV_EndPlay()
{
    CMutexLock lock(m_state_lock);
    const bool current = SNDWAV_P_Current();
    if (current)
        play_status = SND_IDLE;
    m_state_cv.notify_all();
    return current;
}

unsigned SNDWAV_NewRecord(const char* device)
{
    CMutexLock lock(m_state_lock);
    m_record_opening = true;
    strncpy(m_record_device, device, sizeof m_record_device - 1);
    return ++m_record_gen;
}

bool SNDWAV_RecordCurrent(unsigned gen)
{
    CMutexLock lock(m_state_lock);
    return gen == m_record_gen;
}

bool SNDWAV_RecordOpened(unsigned gen)
{
    CMutexLock lock(m_state_lock);
    if (gen != m_record_gen)
        return false;
    m_record_opening = false;
    return true;
}

bool SNDWAV_EndRecord(unsigned gen)
{
    CMutexLock lock(m_state_lock);
    const bool current = gen == m_record_gen;
    if (current) {
        m_record_opening = false;
        record_status = SND_IDLE;
    }
    m_state_cv.notify_all();
    return current;
}

int SNDWAV_PlayStatus()
{
    CMutexLock lock(m_state_lock);
    return SNDWAV_P_Current() ? play_status.load() : SND_STOP;
}

bool SNDWAV_PlayShouldStop()
{
    CMutexLock lock(m_state_lock);
    m_state_cv.wait(lock, []() TELHID_TSA_REQUIRES(m_state_lock) {
        return !SNDWAV_P_Current() || play_status != SND_PAUSED;
    });
    return !SNDWAV_P_Current() || play_status == SND_STOP;
}

void SNDWAV_PlayReport(int64_t nBegin, int nTT)
{
    // Under the state lock: once a newer playback has started, nothing of
    // this one reaches the client, not even a report already under way.
    CMutexLock lock(m_state_lock);
    if (SNDWAV_P_Current())
        sendTimerInfo(nBegin, nTT, SND_REPORT_PLAY);
}

void SNDWAV_PlayError()
{
    CMutexLock lock(m_state_lock);
    if (SNDWAV_P_Current())
        sendErrorInfo(SND_REPORT_PLAY);
}

bool SNDWAV_PlayGap(int ms)
{
    CMutexLock lock(m_state_lock);
    auto stopping = []() TELHID_TSA_REQUIRES(m_state_lock) {
        return !SNDWAV_P_Current() || play_status == SND_STOP;
    };
    m_state_cv.wait_for(lock, std::chrono::milliseconds(ms), stopping);
    return stopping();
}
