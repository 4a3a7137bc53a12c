/*
 * Writes short synthetic movies and judges them mostly from outside, by running ffprobe, ffmpeg
 * and grep on the finished file. The fixture gives a test its own directory, and its helpers
 * produce grey frames with a sine tone and wait for the asynchronous finish. A test creates a
 * writer, may choose a layout, starts it, appends once it reports ready, finishes, and then checks
 * the status before reading the file back. Other tests cover refused settings and appends,
 * cancelling, and a disk without space.
 */
#include "platform/engine/Mp4Writer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

using platform::MediaTime;
using platform::Mp4Writer;

namespace {

// Collects what the command prints on standard output until the pipe closes. Error output is
// included where the command itself redirects it, and a pipe that cannot be opened gives an empty
// string.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> chunk {};
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        out.append(chunk.data(), n);
    pclose(pipe);
    return out;
}

platform::PixelBufferRef greyFrame(int width, int height, uint8_t level)
{
    auto frame = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by bytesPerRow, not width * 4, because a buffer may pad its rows.
        uint8_t* row = frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow());
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = level;
            row[x * 4 + 3] = 255;
        }
    }
    return frame;
}

class Mp4WriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/mp4writer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // GoogleTest calls this after a failed assertion in the test body too, so the directory goes
    // in that case as well.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Finishes and waits for the completion.
    static void finish(Mp4Writer& writer)
    {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        writer.finishWriting([&] {
            // Notifying under the lock keeps the waiter from returning, and so from destroying the
            // condition variable, until the notification is done.
            std::lock_guard guard(lock);
            finished = true;
            done.notify_all();
        });
        std::unique_lock guard(lock);
        // The predicate reads the flag under the lock, so a completion that came before the wait
        // began is not missed.
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return finished; }));
    }

    // Appends as a real-time producer does: a frame is offered once and dropped when not taken.
    static int appendSecond(Mp4Writer& writer, int width, int height, double startSeconds, bool withAudio)
    {
        int taken = 0;
        const int rate = 48000;
        // 48000 / 30 is 1600 samples, the length of one video frame, so thirty chunks fill the
        // second without a gap.
        std::vector<float> tone(size_t(rate) / 30);
        for (int i = 0; i < 30; ++i) {
            const double t = startSeconds + i / 30.0;
            if (withAudio) {
                // The phase comes from the absolute time and not from the chunk's start, so the
                // sine runs on smoothly across chunks and across successive calls.
                for (size_t s = 0; s < tone.size(); ++s)
                    tone[s] = float(0.5 * std::sin(2 * M_PI * 440 * (t + double(s) / rate)));
                platform::AudioBufferList list { 1, { { 1, uint32_t(tone.size() * 4), tone.data() } } };
                // Sound waits for room and must be accepted every time, while a refused picture
                // just lowers the returned count.
                while (!writer.isReadyForMoreAudio())
                    std::this_thread::yield();
                EXPECT_TRUE(
                    writer.appendAudio(platform::makeLinearPcmFormat(rate, 1, platform::PcmSampleType::float32, true),
                        list, int64_t(tone.size()), MediaTime::fromSeconds(t, rate)));
            }
            while (!writer.isReadyForMoreVideo())
                std::this_thread::yield();
            // Times are in 600ths of a second, so a frame is 20 units: frame 3 of the second
            // starting at 2 gets 60 + 1200 = 1260, which is 2.1 s. The append's bool counts as 0
            // or 1.
            taken += writer.appendPixelBuffer(
                greyFrame(width, height, uint8_t(i * 8)), MediaTime::make(i * 20 + int64_t(startSeconds * 600), 600));
        }
        return taken;
    }

    std::filesystem::path m_dir;
};

TEST_F(Mp4WriterTest, WritesH264AndAacWithItsIndexInFrontAndTheDescription)
{
    const auto path = m_dir / "clip.mp4";
    Mp4Writer::VideoSettings video { 320, 240, 800000, 30, "ultrafast", 30 };
    auto writer = Mp4Writer::create(path, video, Mp4Writer::AudioSettings { 44100, 1, 96000 }, "Orbisk iOS v0.1");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->startWriting());
    EXPECT_EQ(appendSecond(*writer, 320, 240, 0, true), 30);
    finish(*writer);
    EXPECT_EQ(writer->status(), Mp4Writer::Status::completed) << writer->errorText();

    // With -count_frames ffprobe decodes the streams to count them, so nb_read_frames=30 shows
    // that the pictures can be read and not just that the index lists them.
    const std::string probe = run("ffprobe -v error -count_frames -show_entries "
                                  "stream=codec_name,nb_read_frames,duration:format_tags=description -of compact '"
        + path.string() + "'");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=30"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("tag:description=Orbisk iOS v0.1"), std::string::npos) << probe;
    // +faststart: the index (moov) comes before the media data (mdat).
    const std::string atoms = run("head -c 4096 '" + path.string() + "' | grep -a -o -b 'moov\\|mdat' | head -2");
    // grep prints offset:name, as in 36:moov, and the four characters after the first colon are
    // the atom that comes first. With no match find gives npos, which wraps to 0 when 1 is added,
    // so the comparison fails without substr throwing.
    EXPECT_EQ(atoms.substr(atoms.find(':') + 1, 4), "moov") << atoms;
}

// The layout of recordings: an index per second of media, so that a write that fails keeps the
// seconds before it. Read back, it is the same movie as with the index in front (the default
// preset reorders frames, which moves nothing): the same pictures at the same times, the sound
// ending at the same time. Only the AAC encoder's priming shows before time 0 instead of being cut.
TEST_F(Mp4WriterTest, AFragmentedMovieReadsBackAsTheSameMovie)
{
    // What ffprobe reports for one stream, in the order of the csv columns.
    struct Stream {
        std::string codec;
        double start = 0, duration = 0;
        int frames = 0;
    };
    std::map<Mp4Writer::Layout, std::vector<Stream>> read;
    std::map<Mp4Writer::Layout, double> durations;
    for (const auto layout : { Mp4Writer::Layout::indexInFront, Mp4Writer::Layout::fragmented }) {
        const auto path = m_dir / (layout == Mp4Writer::Layout::fragmented ? "fragments.mp4" : "front.mp4");
        auto writer = Mp4Writer::create(path, { 320, 240, 800000 }, Mp4Writer::AudioSettings { 44100, 1, 96000 }, {});
        ASSERT_TRUE(writer);
        // The layout is chosen between create and startWriting, before anything is appended.
        writer->setLayout(layout);
        ASSERT_TRUE(writer->startWriting());
        // Three calls starting at 0, 1 and 2 seconds make one unbroken movie of 90 frames.
        for (int second = 0; second < 3; ++second)
            EXPECT_EQ(appendSecond(*writer, 320, 240, second, true), 30);
        finish(*writer);
        ASSERT_EQ(writer->status(), Mp4Writer::Status::completed) << writer->errorText();

        const std::string quoted = "'" + path.string() + "'";
        std::istringstream lines(run("ffprobe -v error -count_frames -show_entries "
                                     "stream=codec_name,start_time,duration,nb_read_frames -of csv=p=0 "
            + quoted));
        for (std::string line; std::getline(lines, line);) {
            Stream stream;
            char name[16] = {};
            // All four fields must convert, so a value ffprobe prints as N/A fails here. The width
            // of 15 leaves room for the terminator in the 16-byte name.
            ASSERT_EQ(
                std::sscanf(line.c_str(), "%15[^,],%lf,%lf,%d", name, &stream.start, &stream.duration, &stream.frames),
                4)
                << line;
            stream.codec = name;
            read[layout].push_back(stream);
        }
        // Decodes the whole file and discards the result; at this log level any output at all is
        // an error, and 2>&1 brings it into the string.
        EXPECT_EQ(run("ffmpeg -v error -i " + quoted + " -f null - 2>&1"), "");
        durations[layout] = Mp4Writer::fileDuration(path).seconds();
        // Each fragment starts with a moof box, and three seconds at an index per second need at
        // least three. The bytes could also turn up by chance in the media data, which can only
        // raise the count, hence a lower bound.
        if (layout == Mp4Writer::Layout::fragmented)
            EXPECT_GE(std::atoi(run("grep -a -o moof " + quoted + " | wc -l").c_str()), 3);
    }
    const auto& front = read[Mp4Writer::Layout::indexInFront];
    const auto& fragments = read[Mp4Writer::Layout::fragmented];
    // Video is expected first and sound second; the indices below rely on that order.
    ASSERT_EQ(front.size(), 2u);
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(front[0].codec, "h264");
    EXPECT_EQ(front[0].frames, 90);
    EXPECT_EQ(front[0].start, 0);
    EXPECT_EQ(fragments[0].codec, "h264");
    EXPECT_EQ(fragments[0].frames, front[0].frames);
    EXPECT_EQ(fragments[0].start, front[0].start);
    EXPECT_EQ(fragments[0].duration, front[0].duration);
    EXPECT_EQ(fragments[1].codec, "aac");
    // The ends are compared because the fragmented sound starts earlier by the priming and lasts
    // longer by the same amount.
    EXPECT_NEAR(fragments[1].start + fragments[1].duration, front[1].start + front[1].duration, 0.001);
    EXPECT_LE(fragments[1].start, 0);
    // An AAC frame of 1024 samples lasts about 23 ms at 44100 Hz, so this bound leaves room for
    // one frame but not for two.
    EXPECT_GT(fragments[1].start, -0.03) << "no more than the priming";
    EXPECT_NEAR(durations[Mp4Writer::Layout::indexInFront], 3.0, 0.05);
    EXPECT_NEAR(durations[Mp4Writer::Layout::fragmented], durations[Mp4Writer::Layout::indexInFront], 0.001);
}

TEST_F(Mp4WriterTest, EveryFrameLastsUntilTheNextAndTheLastAsLongAsTheOneBefore)
{
    // Frames a thirtieth apart up to 31 thirtieths, one skipped: the gap stays on the frame before
    // it and the last frame shows for a thirtieth, so the movie lasts 32 thirtieths and all 31
    // frames decode. The default preset reorders frames (B-frames).
    const auto path = m_dir / "frames.mp4";
    auto writer = Mp4Writer::create(path, { 64, 64 }, std::nullopt, {});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->startWriting());
    for (int i = 0; i <= 31; ++i) {
        // Without frame 10, frame 9 at 9/30 s has to stay until frame 11 at 11/30 s.
        if (i == 10)
            continue;
        while (!writer->isReadyForMoreVideo())
            std::this_thread::yield();
        ASSERT_TRUE(writer->appendPixelBuffer(greyFrame(64, 64, uint8_t(i * 8)), MediaTime::make(i * 20, 600)));
    }
    finish(*writer);
    ASSERT_EQ(writer->status(), Mp4Writer::Status::completed) << writer->errorText();

    const std::string quoted = "'" + path.string() + "'";
    const std::string stream
        = run("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 " + quoted);
    EXPECT_NEAR(std::atof(stream.c_str()), 32 / 30.0, 0.002) << stream;
    // framecrc prints a line per decoded frame that begins with the stream index, here 0, and
    // header lines that begin with #, so the count is the number of frames.
    const std::string decoded = run("ffmpeg -v error -i " + quoted + " -map 0:v -f framecrc - | grep -c '^0,'");
    EXPECT_EQ(std::atoi(decoded.c_str()), 31) << decoded;
}

TEST_F(Mp4WriterTest, WritesI420FramesAsTheyAre)
{
    // A width whose rows are padded in the buffer, and three distinct plane levels: a swapped or
    // mis-strided plane shows in the decoded levels.
    constexpr int kWidth = 200, kHeight = 120;
    const auto path = m_dir / "planar.mp4";
    auto writer = Mp4Writer::create(path, { kWidth, kHeight, 0, 0, "ultrafast", 30 }, std::nullopt, {});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->startWriting());
    const uint8_t levels[3] = { 60, 200, 90 };
    for (int i = 0; i < 3; ++i) {
        auto frame = platform::PixelBuffer::create(kWidth, kHeight, platform::PixelFormat::i420);
        ASSERT_TRUE(frame);
        // The test depends on padded rows: if the stride equalled the width, code that ignored the
        // stride would pass unnoticed.
        ASSERT_GT(frame->bytesPerRow(0), kWidth);
        // Each plane is filled by its own height, width and stride, since the chroma planes are
        // half the size both ways: 100 by 60 here.
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < frame->plane(plane).height; ++y)
                std::memset(frame->data(plane) + size_t(y) * size_t(frame->bytesPerRow(plane)), levels[plane],
                    size_t(frame->plane(plane).width));
        while (!writer->isReadyForMoreVideo())
            std::this_thread::yield();
        ASSERT_TRUE(writer->appendPixelBuffer(frame, MediaTime::make(i * 20, 600)));
    }
    finish(*writer);
    ASSERT_EQ(writer->status(), Mp4Writer::Status::completed) << writer->errorText();

    const std::string raw
        = run("ffmpeg -v error -i '" + path.string() + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
    // One yuv420p picture is 200 * 120 = 24000 bytes of luma and two chroma planes of 6000, 36000
    // in all. A short or failed decode stops here, before the offsets below index into the string.
    ASSERT_EQ(raw.size(), size_t(kWidth * kHeight * 3 / 2));
    const size_t lumaSize = size_t(kWidth * kHeight), chromaSize = lumaSize / 4;
    const size_t offsets[3] = { 0, lumaSize, lumaSize + chromaSize };
    const size_t sizes[3] = { lumaSize, chromaSize, chromaSize };
    for (int plane = 0; plane < 3; ++plane) {
        double sum = 0;
        // The cast matters because char may be signed: the level 200 would otherwise be summed as
        // -56.
        for (size_t i = 0; i < sizes[plane]; ++i)
            sum += uint8_t(raw[offsets[plane] + i]);
        // The encoding is lossy, so the plane's mean is compared with a small tolerance instead of
        // byte by byte.
        EXPECT_NEAR(sum / double(sizes[plane]), levels[plane], 1.5) << "plane " << plane;
    }
}

// BGRA frames reach the encoder in BT.601 video range, as players read an untagged H.264 stream:
// each solid colour decodes to the levels the standard gives it, on a width whose rows are padded.
TEST_F(Mp4WriterTest, WritesBgraFramesInBt601VideoRange)
{
    struct Colour {
        uint8_t r, g, b;
    };
    // Black and white pin the ends of the range, grey shows a chroma offset, and the primaries and
    // the mixed colour show swapped channels or wrong weights.
    const std::vector<Colour> colours { { 0, 0, 0 }, { 255, 255, 255 }, { 128, 128, 128 }, { 255, 0, 0 }, { 0, 255, 0 },
        { 0, 0, 255 }, { 200, 120, 40 } };
    constexpr int kWidth = 200, kHeight = 120;
    const auto path = m_dir / "colours.mp4";
    auto writer = Mp4Writer::create(path, { kWidth, kHeight, 0, 0, "ultrafast", 30 }, std::nullopt, {});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->startWriting());
    for (size_t i = 0; i < colours.size(); ++i) {
        auto frame = platform::PixelBuffer::create(kWidth, kHeight);
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* row = frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow());
            for (int x = 0; x < kWidth; ++x) {
                // The bytes of a pixel lie in the order blue, green, red, alpha.
                row[x * 4 + 0] = colours[i].b;
                row[x * 4 + 1] = colours[i].g;
                row[x * 4 + 2] = colours[i].r;
                row[x * 4 + 3] = 255;
            }
        }
        while (!writer->isReadyForMoreVideo())
            std::this_thread::yield();
        ASSERT_TRUE(writer->appendPixelBuffer(frame, MediaTime::make(int64_t(i) * 20, 600)));
    }
    finish(*writer);
    ASSERT_EQ(writer->status(), Mp4Writer::Status::completed) << writer->errorText();

    const std::string raw = run("ffmpeg -v error -i '" + path.string() + "' -f rawvideo -pix_fmt yuv420p -");
    const size_t lumaSize = size_t(kWidth * kHeight), chromaSize = lumaSize / 4, frameSize = lumaSize + 2 * chromaSize;
    // Every colour is one frame, so the size also proves that none was dropped: 7 * 36000 = 252000
    // bytes. The loop below finds colour i at i * frameSize.
    ASSERT_EQ(raw.size(), frameSize * colours.size());
    auto mean = [&](size_t from, size_t count) {
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += uint8_t(raw[from + i]);
        return sum / double(count);
    };
    for (size_t i = 0; i < colours.size(); ++i) {
        const double r = colours[i].r, g = colours[i].g, b = colours[i].b;
        // Luma spans 16 to 235 and chroma 16 to 240 around 128. Pure red gives 16 + 65.481 = 81.5,
        // 128 - 37.797 = 90.2 and 128 + 112 = 240.
        const double expected[3] = { 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255,
            128 + (-37.797 * r - 74.203 * g + 112 * b) / 255, 128 + (112 * r - 93.786 * g - 18.214 * b) / 255 };
        const size_t at = i * frameSize;
        const double got[3]
            = { mean(at, lumaSize), mean(at + lumaSize, chromaSize), mean(at + lumaSize + chromaSize, chromaSize) };
        for (int plane = 0; plane < 3; ++plane)
            EXPECT_NEAR(got[plane], expected[plane], 2.0)
                << "colour " << int(r) << "," << int(g) << "," << int(b) << " plane " << plane;
    }
}

TEST_F(Mp4WriterTest, RefusesWhatItCannotWrite)
{
    struct Case {
        const char* what;
        Mp4Writer::VideoSettings video;
    };
    const Case cases[] = {
        { "zero width", { 0, 240 } },
        { "odd height", { 320, 241 } },
        { "negative bitrate", { 320, 240, -1 } },
    };
    // Unusable settings are refused by create itself, which then returns no writer to start.
    for (const auto& c : cases)
        EXPECT_FALSE(Mp4Writer::create(m_dir / "x.mp4", c.video, std::nullopt, {})) << c.what;

    auto writer = Mp4Writer::create(m_dir / "x.mp4", { 64, 64 }, std::nullopt, {});
    ASSERT_TRUE(writer);
    EXPECT_FALSE(writer->appendPixelBuffer(greyFrame(64, 64, 0), MediaTime::zero())) << "before startWriting";
    ASSERT_TRUE(writer->startWriting());
    EXPECT_FALSE(writer->appendPixelBuffer(greyFrame(32, 64, 0), MediaTime::zero())) << "another size";
    // The first frame taken, at 10/600 s, sets the earliest time: the same time again and 5/600 s
    // are both refused after it. The refusals before it must leave no trace, or this append would
    // fail.
    EXPECT_TRUE(writer->appendPixelBuffer(greyFrame(64, 64, 0), MediaTime::make(10, 600)));
    EXPECT_FALSE(writer->appendPixelBuffer(greyFrame(64, 64, 0), MediaTime::make(10, 600))) << "same time";
    EXPECT_FALSE(writer->appendPixelBuffer(greyFrame(64, 64, 0), MediaTime::make(5, 600))) << "before the session";
    std::vector<float> samples(64);
    // 64 float samples are 256 bytes, so the buffer list is well formed and the refusal comes from
    // the absent track.
    platform::AudioBufferList list { 1, { { 1, 256, samples.data() } } };
    EXPECT_FALSE(writer->appendAudio(platform::makeLinearPcmFormat(48000, 1, platform::PcmSampleType::float32, true),
        list, 64, MediaTime::make(20, 600)))
        << "no audio track";
    // Cancelling removes the output file as well as stopping the writer.
    writer->cancelWriting();
    EXPECT_FALSE(std::filesystem::exists(m_dir / "x.mp4"));
}

// In both layouts; a fragmented movie without a whole fragment is removed, but only when it is a
// file: the device stays.
TEST_F(Mp4WriterTest, AFullDiskFailsTheWriterWithItsReasonAndRefusesLaterAppends)
{
    for (const auto layout : { Mp4Writer::Layout::indexInFront, Mp4Writer::Layout::fragmented }) {
        SCOPED_TRACE(int(layout));
        // On Linux /dev/full opens normally but every write to it fails with ENOSPC, which gives a
        // full disk without filling one.
        auto writer = Mp4Writer::create("/dev/full", { 320, 240, 4000000, 0, "ultrafast" }, std::nullopt, {});
        ASSERT_TRUE(writer);
        writer->setLayout(layout);
        ASSERT_TRUE(writer->startWriting()) << "the file opens; writing it fails";
        // The failure may surface some frames after the write that caused it, so frames are fed
        // until the status changes. The limit of 600 ends the loop for a writer that does not
        // fail, and the status check then reports it.
        for (int i = 0; i < 600 && writer->status() == Mp4Writer::Status::writing; ++i) {
            // The status is tested here too, so the loop cannot spin on a failed writer that does
            // not become ready again.
            while (!writer->isReadyForMoreVideo() && writer->status() == Mp4Writer::Status::writing)
                std::this_thread::yield();
            // The result is ignored because the writer can fail between the readiness check and
            // the append.
            writer->appendPixelBuffer(greyFrame(320, 240, uint8_t(i * 37)), MediaTime::make(i * 20, 600));
        }
        // The completion has to arrive for a failed writer too, or this wait runs out.
        finish(*writer);
        EXPECT_EQ(writer->status(), Mp4Writer::Status::failed);
        EXPECT_FALSE(writer->errorText().empty());
        EXPECT_EQ(writer->fileError(), std::errc::no_space_on_device) << writer->errorText();
        // The time lies beyond anything the loop could have appended, at most 599 * 20 = 11980, so
        // the refusal is due to the failure and not to the order of times.
        EXPECT_FALSE(writer->appendPixelBuffer(greyFrame(320, 240, 0), MediaTime::make(100000, 600)));
        EXPECT_EQ(std::filesystem::status("/dev/full").type(), std::filesystem::file_type::character);
    }
}

} // namespace
