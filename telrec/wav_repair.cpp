/*
 * Rewrites the two size fields of a WAV file's canonical 44-byte header, in place, so they agree
 * with the file's length. The header is written back only when a field differs. le32 and put_le32
 * read and write those fields little-endian.
 */
#include "wav_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace telrec {

namespace {

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

bool repair_wav_header(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    unsigned char h[44];
    struct stat st {};
    // The full 44-byte pread succeeding also means the file holds at least 44 bytes, so the
    // subtraction below cannot go negative.
    if (fstat(fd, &st) != 0 || pread(fd, h, sizeof h, 0) != ssize_t(sizeof h) ||
        memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVEfmt ", 8) != 0 ||
        memcmp(h + 36, "data", 4) != 0) {
        error = path + ": not a WAV file with a canonical header";
        close(fd);
        return false;
    }
    // The block align (bytes per frame) at offset 32 trims a partial frame off the end. For
    // example, 1,000,046 bytes with block 4 gives 1,000,002, trimmed to 1,000,000, so the RIFF
    // size is 1,000,036.
    const unsigned block = unsigned(h[32]) | unsigned(h[33]) << 8;
    uint64_t data = uint64_t(st.st_size) - sizeof h;
    if (block > 0)
        data -= data % block;
    // The RIFF size is data plus 36 and must fit in 32 bits. Longer data is capped at the largest
    // whole number of frames that still fits.
    if (data > 0xFFFFFFFFu - 36)
        data = (0xFFFFFFFFu - 36) / (block ? block : 1) * (block ? block : 1);
    if (le32(h + 40) == data && le32(h + 4) == data + 36) {
        close(fd);
        return true;
    }
    put_le32(h + 4, uint32_t(data + 36));
    put_le32(h + 40, uint32_t(data));
    const bool ok = pwrite(fd, h, sizeof h, 0) == ssize_t(sizeof h) && fsync(fd) == 0;
    if (!ok)
        error = path + ": " + strerror(errno);
    close(fd);
    return ok;
}

}  // namespace telrec
