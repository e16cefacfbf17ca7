// One playback and one recording at a time, each on a thread of its own,
// controlled through the state words of snd_state.h.
#pragma once

#include <cstdint>

#include "snd_shared.h"
#include "sndwav_common.h"

// Control operations, called from the command readers. A start names the
// connection that asked for it (-1: none): its reports go there.
// Starts a playback of file on device when idle; repeat 1 plays it again
// and again. The playback keeps its own copy of the three.
void Start_Play_Wav(int fd, const char* file, const char* device, int repeat)
    TELHID_TSA_REQUIRES(m_play_cmd_lock);
// Starts a recording of device into file; waits up to
// 2 s for a stopping recording to finish. When one is running it returns
// false and changes nothing: the caller answers with the error report (the
// running recording's connection must not take it).
bool Start_Record_Wav(int fd, const char* file, const char* device)
    TELHID_TSA_REQUIRES(m_record_cmd_lock);

// A name containing ".mp3", ".MP3" or ".Mp3" anywhere is an MP3 file.
bool SNDWAV_IsMp3Name(const char* filename);

// WAV playback of fd (positioned at the first sample) as described by wav,
// again and again when repeat is 1:
// 0 when the file ended and no repeat is wanted, -1 when stopped on request
// or when the file or the device failed (reported like a stop).
int SNDWAV_Play(SNDPCMContainer_t* sndpcm, WAVContainer_t* wav, int fd, int repeat);

// WAV recording into fd until a stop request; the header is written first and
// rewritten with the true data length at the end. 0, -1 when the device
// failed, or SND_FILE_FAILED when the file took no more data (the header then
// states the whole frames written; without room even for the header the file
// is left empty and no report is sent).
int SNDWAV_Record(SNDPCMContainer_t* sndpcm, WAVContainer_t* wav, int fd);
