// A WAV recording whose writer was killed before it wrote its header's
// sizes: the sizes are set from the file's length so players take it whole.
#pragma once

#include <string>

namespace telrec {

// Sets the RIFF and data sizes of a canonical 44-byte-header WAV file from
// its length (whole frames of the header's block size). Returns false with
// error set when the file is not such a WAV file or cannot be written;
// true also when nothing needed changing.
bool repair_wav_header(const std::string& path, std::string& error);

}  // namespace telrec
