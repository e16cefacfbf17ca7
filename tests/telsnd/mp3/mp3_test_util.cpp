/*
 * Builds MP3 inputs for the codec tests and reads back their results. A sine in 16-bit
 * little-endian PCM is wrapped in a WAV and encoded with the lame command. Decoding goes the other
 * way through lame into WAV bytes, whose header fields are read little-endian. Tags made here have
 * bodies full of frame headers to test skipping. Every tool call goes through run, which only
 * reports whether the shell command exited with 0.
 */
#include "mp3_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "files.h"
#include "wav.h"

namespace mp3_test {

using support::put_le;

std::string sine_pcm(size_t frames, int channels, uint32_t rate, int amplitude)
{
    std::string pcm;
    pcm.reserve(frames * size_t(channels) * 2);
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Each channel gets its own tone, 440 Hz times its number, so swapped or mixed
            // channels show in the samples.
            const double hz = 440.0 * (c + 1);
            const auto v =
                int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
            // Storing the int16 through uint16 keeps the two's-complement bits of negative values.
            put_le(pcm, uint16_t(v), 2);
        }
    }
    return pcm;
}

bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

std::string make_mp3(const std::string& dir, const std::string& name, const std::string& pcm,
                     uint32_t rate, int channels, const std::string& extra)
{
    const std::string wav = dir + "/" + name + ".src.wav";
    const std::string mp3 = dir + "/" + name;
    std::ofstream(wav, std::ios::binary | std::ios::trunc)
        << support::make_wav(pcm, rate, channels);
    EXPECT_TRUE(run("lame --quiet " + extra + " '" + wav + "' '" + mp3 + "'"))
        << "lame could not encode " << name;
    return mp3;
}

std::string fake_id3v2(size_t body)
{
    std::string tag = "ID3";
    tag += '\x03';
    tag += '\x00';
    tag += '\x00';
    // Four 7-bit groups, highest first, so a body of 257 gives 0, 0, 2, 1.
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += char((body >> shift) & 0x7f);
    // An MPEG-1 layer III frame header (128 kbit/s, 44100 Hz) over and over.
    static const char sync[] = {'\xff', '\xfb', '\x90', '\x64'};
    for (size_t i = 0; i < body; ++i)
        tag += sync[i % 4];
    return tag;
}

std::string lame_decode(const std::string& mp3_path)
{
    const std::string wav = mp3_path + ".decoded.wav";
    // A failed decode returns an empty string, which callers see as shorter than a 44-byte header.
    if (!run("lame --quiet --decode '" + mp3_path + "' '" + wav + "'"))
        return "";
    return support::read_file(wav);
}

uint32_t le32(const std::string& s, size_t at)
{
    // Least significant byte first. Each byte goes through uint8_t so that high bytes do not
    // sign-extend.
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

}  // namespace mp3_test
