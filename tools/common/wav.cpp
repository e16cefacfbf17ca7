/*
 * Builds the 44-byte canonical PCM WAV header, little-endian throughout, and puts it before sample
 * data.
 */
#include "wav.h"

namespace support {

void put_le(std::string& s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(char((v >> (8 * i)) & 0xff));
}

std::string wav_header(uint32_t data_bytes, uint32_t rate, int channels, int bits)
{
    // Bytes per sample frame: 2 channels of 16 bits give 4, so at 8000 Hz the byte rate is 32000.
    const uint32_t frame_bytes = uint32_t(channels * bits / 8);
    std::string w = "RIFF";
    // The RIFF size counts everything after its own field: 36 header bytes plus the data.
    put_le(w, data_bytes + 36, 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2);  // PCM
    put_le(w, uint32_t(channels), 2);
    put_le(w, rate, 4);
    put_le(w, rate * frame_bytes, 4);
    put_le(w, frame_bytes, 2);
    put_le(w, uint32_t(bits), 2);
    w += "data";
    put_le(w, data_bytes, 4);
    return w;
}

std::string make_wav(const std::string& pcm, uint32_t rate, int channels, int bits)
{
    return wav_header(uint32_t(pcm.size()), rate, channels, bits) + pcm;
}

}  // namespace support
