/*
 * Builds test tones as raw 16-bit stereo PCM that the demo writes as sound files.
 */
#include "tone.h"

#include <cmath>
#include <cstdint>

#include "wav.h"

std::string tone_pcm(int rate, double hz, double seconds)
{
    std::string pcm;
    const long frames = std::lround(rate * seconds);
    pcm.reserve(static_cast<size_t>(frames) * 4);
    for (long i = 0; i < frames; ++i) {
        // Amplitude 8000 of the 32767 that 16 bits hold; the same sample goes to both channels.
        auto v = static_cast<int16_t>(
            std::lround(8000.0 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
        support::put_le(pcm, static_cast<uint16_t>(v), 2);
        support::put_le(pcm, static_cast<uint16_t>(v), 2);
    }
    return pcm;
}
