// The file side of a recording failing under telsnd: the disk fills, the
// folder is removed or made read-only. The service ends the recording like a
// stop, keeps what was written in a valid file and goes on serving.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mp3/mp3_test_util.h"
#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

const std::string ERROR_REPORT = R"({"type":0,"error":"vexcard"})";

// A tmpfs of `size` over dir for the life of the object; needs root.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, const char* size) : dir_(dir)
    {
        mkdir(dir.c_str(), 0755);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// The recording ends by itself: the -1 report, then the error report.
void expect_ended_by_failure(Client& c)
{
    ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    ASSERT_TRUE(c.wait_for("\"time\":-1", 15000ms)) << "the recording did not end";
    EXPECT_EQ(c.next(), ERROR_REPORT);
}

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The service goes on: a full disk refuses the next recording at once, and
// one elsewhere works.
void expect_next_recordings(Telsnd& t, Client& c, const std::string& full_file)
{
    ASSERT_TRUE(t.alive());
    c.send(record_cmd(full_file + ".again"));
    EXPECT_EQ(c.next(), ERROR_REPORT);
    EXPECT_FALSE(std::filesystem::exists(full_file + ".again")) << "an empty file was left";
    const size_t ended = count_of(t.stdout_text(), "release_record_wav ok");
    c.send(record_cmd(t.path("next.wav")));
    ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    std::this_thread::sleep_for(300ms);
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    EXPECT_FALSE(c.next(300ms)) << "an error report after a good recording";
    ASSERT_TRUE(wait_output(t, "release_record_wav ok", ended + 1));
    expect_recording_header(read_file(t.path("next.wav")));
}

}  // namespace

TEST(TelsndFileFailure, FullDiskEndsWavRecordingWithHeaderForWhatWasWritten)
{
    Telsnd t;
    t.expect_error("Error SNDWAV_Record[write]");
    t.expect_error("Error WAV_WriteHeader");
    t.expect_error("recording: cannot");
    SmallDisk disk(t.path("small"), "size=64k");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string input = pattern_pcm(8000 * 4, 2, 3);  // longer than the disk holds
    write_file(t.path("input.raw"), input);
    Client c(t.port());
    const std::string file = t.path("small/rec.wav");
    c.send(record_cmd(file));
    expect_ended_by_failure(c);
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    const std::string rec = read_file(file);
    expect_recording_header(rec);
    EXPECT_GT(rec.size(), 32u * 1024) << "the disk was not filled";
    EXPECT_EQ((rec.size() - 44) % 4, 0u) << "a torn frame";
    EXPECT_TRUE(input.compare(0, rec.size() - 44, rec, 44) == 0) << "recorded samples differ";
    expect_next_recordings(t, c, file);
}

TEST(TelsndFileFailure, FullDiskEndsMp3RecordingInAFileThatDecodesWhole)
{
    Telsnd t;
    SmallDisk disk(t.path("small"), "size=12k");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    write_file(t.path("input.raw"), mp3_test::sine_pcm(8000 * 8, 2, 8000));
    Client c(t.port());
    const std::string file = t.path("small/rec.mp3");
    c.send(record_cmd(file));
    expect_ended_by_failure(c);
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    const size_t size = file_size(file);
    EXPECT_GT(size, 8u * 1024) << "the disk was not filled";
    // Copied out: the decoder writes its output next to the file.
    const std::string copy = t.path("rec.mp3");
    write_file(copy, read_file(file));
    const std::string wav = mp3_test::lame_decode(copy);
    ASSERT_GT(wav.size(), 44u) << "the recording does not decode";
    // 8 kbit/s and more: the decoded audio covers what the file holds.
    EXPECT_GT(wav.size() - 44, (size - 1024) / 3000 * 32000)
        << "the recording decodes only in part";
    expect_next_recordings(t, c, file);
}

// Root ignores a folder's permissions and an open file outlives its folder,
// so both recordings go on to their stop; what matters is that nothing breaks.
TEST(TelsndFileFailure, FolderRemovedOrMadeReadOnlyMidRecording)
{
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "removed" : "read-only");
        Telsnd t;
        t.expect_error("Error open: [");
        t.expect_error("recording: cannot");
        write_file(t.path("input.raw"), pattern_pcm(8000 * 2, 2, 9));
        const std::string dir = t.path("d");
        mkdir(dir.c_str(), 0755);
        Client c(t.port());
        c.send(record_cmd(dir + "/rec.wav"));
        ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
        std::this_thread::sleep_for(300ms);
        if (remove)
            std::filesystem::remove_all(dir);
        else
            chmod(dir.c_str(), 0555);
        std::this_thread::sleep_for(300ms);
        c.send(R"({"cmd":"exitrecord"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
        if (!remove)
            expect_recording_header(read_file(dir + "/rec.wav"));
        // The folder is still unusable: the next recording there fails to start.
        c.send(record_cmd(dir + "/again/rec.wav"));
        EXPECT_EQ(c.next(), ERROR_REPORT);
        c.send(record_cmd(t.path("next.wav")));
        ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
        c.send(R"({"cmd":"exitrecord"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        ASSERT_TRUE(wait_output(t, "release_record_wav ok", 2));
        expect_recording_header(read_file(t.path("next.wav")));
    }
}

// The recording is always a new file of telsnd's own: what stays at its path
// after the unlink (here a link telsnd cannot remove, as another user's link
// in a sticky folder) is never opened, and a recording is private whatever
// the umask.
TEST(TelsndRecordingFile, LinkLeftAtThePathIsNeverFollowedAndRecordingsArePrivate)
{
    const char* asan = getenv("ASAN_OPTIONS");
    const mode_t old_mask = umask(0);  // telsnd inherits it
    Telsnd t({}, {"LD_PRELOAD=" STICKYLINKS_LIB,
                  // The preloaded library comes before the sanitizer's runtime.
                  std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
    umask(old_mask);
    t.expect_error("Error open: [");
    t.expect_error("cannot create file");
    write_file(t.path("precious.txt"), "precious\n");
    Client c(t.port());
    const struct {
        const char* name;
        std::string target;
    } links[] = {
        {"call.wav", t.path("precious.txt")},
        {"call.mp3", t.path("precious.txt")},
        {"dangling.wav", t.path("made.wav")},  // creating would make the target
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        ASSERT_EQ(symlink(l.target.c_str(), t.path(l.name).c_str()), 0);
        c.send(record_cmd(t.path(l.name)));
        EXPECT_EQ(c.next(), ERROR_REPORT);
        EXPECT_NE(t.stderr_text().find("recording: cannot create file \"" + t.path(l.name) +
                                       "\": File exists\n"),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(t.path("precious.txt")), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(t.path("made.wav")));

    write_file(t.path("input.raw"), pattern_pcm(8000, 2));
    for (const char* name : {"rec.wav", "rec.mp3"}) {
        SCOPED_TRACE(name);
        const size_t ended = count_of(t.stdout_text(), "release_record_wav ok");
        c.send(record_cmd(t.path(name)));
        ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
        c.send(R"({"cmd":"exitrecord"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        ASSERT_TRUE(wait_output(t, "release_record_wav ok", ended + 1));
        struct stat st {};
        ASSERT_EQ(stat(t.path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// ALSA's null device reports captured frames it never writes: they are
// silence, never what the heap held (glibc fills new blocks with 0x5a here).
TEST(TelsndRecordingFile, FramesACaptureDeviceNeverWroteAreSilence)
{
    Telsnd t({}, {"MALLOC_PERTURB_=165"});
    Client c(t.port());
    c.send(record_cmd(t.path("null.wav"), "null"));
    ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    std::this_thread::sleep_for(300ms);
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    const std::string file = read_file(t.path("null.wav"));
    expect_recording_header(file);
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ(file.find_first_not_of('\0', 44), std::string::npos);
}

// A recording whose device cannot be opened (a telephone's card just
// unplugged, or one another program holds) fails its start at once and
// leaves whatever is at its path, here an earlier call's recording, as it
// was.
TEST(TelsndRecordingFile, StartThatFailsLeavesTheFileAtThePathUntouched)
{
    Telsnd t;
    t.expect_error("Error snd_pcm_open");
    t.expect_error("cannot open device");
    Client c(t.port());
    const struct {
        const char* device;
        const char* reason;
    } cases[] = {
        {"gone", ""}, {"vbusy", "busy"},  // a blocking open would wait until the card is free
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.device);
        for (const char* name : {"call.wav", "call.mp3"}) {
            SCOPED_TRACE(name);
            write_file(t.path(name), "an earlier call\n");
            const auto t0 = Clock::now();
            c.send(record_cmd(t.path(name), k.device));
            EXPECT_EQ(c.next(), ERROR_REPORT);
            EXPECT_LT(ms_since(t0), 3000) << "the start did not fail at once";
            EXPECT_EQ(read_file(t.path(name)), "an earlier call\n");
        }
        c.send(R"({"cmd":"status"})");
        const std::optional<std::string> status = c.wait_for("\"cmd\":\"status\"");
        ASSERT_TRUE(status);
        EXPECT_NE(status->find("recording: cannot open device \\\"" + std::string(k.device)),
                  std::string::npos)
            << *status;
        EXPECT_NE(status->find(k.reason), std::string::npos) << *status;
    }
    // The service records as before.
    write_file(t.path("input.raw"), pattern_pcm(8000, 2));
    c.send(record_cmd(t.path("call.wav")));
    ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    expect_recording_header(read_file(t.path("call.wav")));
}

// What O_EXCL alone guards: a regular file at the path that telsnd cannot
// remove (another user's file in a sticky folder) is never opened,
// overwritten or made private.
TEST(TelsndRecordingFile, FileLeftAtThePathIsNeverOpened)
{
    const char* asan = getenv("ASAN_OPTIONS");
    Telsnd t({}, {"LD_PRELOAD=" STICKYLINKS_LIB, "STICKY_FILES=1",
                  std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
    t.expect_error("Error open: [");
    t.expect_error("cannot create file");
    write_file(t.path("input.raw"), pattern_pcm(8000, 2));
    Client c(t.port());
    for (const char* name : {"theirs.wav", "theirs.mp3"}) {
        SCOPED_TRACE(name);
        write_file(t.path(name), "another user's file\n");
        ASSERT_EQ(chmod(t.path(name).c_str(), 0644), 0);
        c.send(record_cmd(t.path(name)));
        EXPECT_EQ(c.next(), ERROR_REPORT);
        EXPECT_FALSE(c.next(500ms)) << "a recording ran";
        EXPECT_EQ(read_file(t.path(name)), "another user's file\n");
        struct stat st {};
        ASSERT_EQ(stat(t.path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_NE(t.stderr_text().find("recording: cannot create file \"" + t.path(name) +
                                       "\": File exists\n"),
                  std::string::npos);
    }
}
