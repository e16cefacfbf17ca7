// Test sounds for the audio part of the demo.
#pragma once

#include <string>

// 16-bit stereo PCM, little-endian: a sine tone of `hz` for `seconds`.
std::string tone_pcm(int rate, double hz, double seconds);
