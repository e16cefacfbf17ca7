// The state of the one playback and the one recording: the two state words,
// the generation that tells a thread whether its playback or recording is
// still the current one, and the waits on both. The command readers change
// it through the control operations; the playback and recording threads
// (sndwav_play.cpp, sndwav_mp3.cpp) ask it whether to go on.
#pragma once

#include <atomic>
#include <cstdint>

#include "snd_shared.h"

// Values of play_status and record_status.
enum : int {
    SND_IDLE = 0,
    SND_RUNNING = 1,  // playing or recording
    SND_PAUSED = 2,   // playback only: no data reaches the device
    SND_STOP = 3,     // stop requested
};

extern std::atomic<int> play_status;
extern std::atomic<int> record_status;

// Control operations, called from the command readers.
void Pause_Play_Wav();   // 1 -> 2
void Resume_Play_Wav();  // 2 -> 1
void Exit_Play_Wav();    // 1 or 2 -> 3
// 1 -> 3. A recording whose device is still opening is given up on at once
// and ended with its reports (time -1, then the error report).
void Exit_Record_Wav();

// Waits up to ms milliseconds for the playback to become idle; true when it is.
bool SNDWAV_WaitPlayIdle(int ms);

// Waits up to ms milliseconds for the recording to become idle (its file
// finished and closed); true when it is.
bool SNDWAV_WaitRecordIdle(int ms);

// Waits up to ms milliseconds for a recording asked to stop to finish.
void SNDWAV_WaitRecordNotStopping(int ms);

// Gives up waiting for a playback that did not end: the state becomes idle at
// once. The old thread keeps its own file, device and buffers and, from now
// on, sees a stop request.
void SNDWAV_ForcePlayIdle();

// --- generations: which thread's playback or recording is the current one ---

// A new playback (play_status already moved to SND_RUNNING): its generation.
unsigned SNDWAV_NewPlay();
// Run by the playback's thread first: it is playback gen.
void SNDWAV_AdoptPlay(unsigned gen);
// true while the calling thread's playback is the current one.
bool SNDWAV_PlayCurrent();
// The calling thread's playback ends: idle when it was still the current
// one (then true).
bool SNDWAV_EndPlay();

// A new recording on device (record_status already moved to SND_RUNNING),
// its device still to be opened: its generation.
unsigned SNDWAV_NewRecord(const char* device);
// true while recording gen is the current one.
bool SNDWAV_RecordCurrent(unsigned gen);
// The device of recording gen is open: from here on a stop is an ordinary
// one. false when the recording was given up on meanwhile.
bool SNDWAV_RecordOpened(unsigned gen);
// Recording gen ends: idle when it was still the current one (then true).
bool SNDWAV_EndRecord(unsigned gen);

// --- for the playback and recording loops (WAV in sndwav_play, MP3 in sndwav_mp3) ---

// Playback state as the calling playback thread must see it: SND_STOP once
// this playback has been superseded by a newer one.
int SNDWAV_PlayStatus();

// Waits out a pause (waking at once on resume or stop); true when this
// playback is to stop. Call before every period.
bool SNDWAV_PlayShouldStop();

// The reports of the playback loops (sendTimerInfo and sendErrorInfo of type
// 1): sent only while the calling thread's playback is the current one.
void SNDWAV_PlayReport(int64_t nBegin, int nTT);
void SNDWAV_PlayError();

// The gap between repeat passes: sleeps up to ms, ending early on a stop
// request; true when this playback is to stop.
bool SNDWAV_PlayGap(int ms);

// Value for sendTimerInfo's nTT that asks for a running (once a second) report.
inline constexpr int SND_TIME_RUNNING = 1;
