// WAV files for tests, measurements and the demo: the canonical form telsnd
// writes and reads most simply (one "fmt " chunk of 16 bytes, then "data").
#pragma once

#include <cstdint>
#include <string>

namespace support {

// Appends the `bytes` low bytes of v, least significant first.
void put_le(std::string& s, uint32_t v, int bytes);

// The 44-byte header of a PCM WAV file whose data chunk holds `data_bytes`.
std::string wav_header(uint32_t data_bytes, uint32_t rate, int channels, int bits = 16);

// A whole WAV file around pcm (interleaved little-endian samples).
std::string make_wav(const std::string& pcm, uint32_t rate, int channels, int bits = 16);

}  // namespace support
