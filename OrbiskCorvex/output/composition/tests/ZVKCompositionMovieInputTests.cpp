// A composition played as a movie input: the frames the input pushes are the compositor's, with
// the transition between the clips, and the movie ends once.
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputVideo.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraSilenceInput.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/output/composition/ZVKVideoCompositionRenderer.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreator.h"
#include "testing/ToneLevel.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

using testing_support::toneLevel;

namespace {

// The channels in the order they lie in memory, blue first.
struct Colour {
    int b, g, r;
};

// Steps down by bytesPerRow, not by width * 4, since rows may be padded. For a 64x48 frame this is
// row 24, column 32.
Colour centre(const platform::PixelBuffer* frame)
{
    const uint8_t* p = frame->baseAddress() + size_t(frame->height() / 2) * size_t(frame->bytesPerRow())
        + size_t(frame->width() / 2) * 4;
    return { p[0], p[1], p[2] };
}

// Wide margins, because the colours have been through YUV and lossy coding and do not come back as
// pure 255 and 0.
bool isRed(Colour c)
{
    return c.r > 200 && c.b < 60;
}
bool isBlue(Colour c)
{
    return c.b > 200 && c.r < 60;
}
// Cannot hold together with isRed() or isBlue(), which each need one of the two channels under 60.
bool isBetween(Colour c)
{
    return c.r > 60 && c.b > 60;
}

// Keeps the centre colour and size of each pushed frame; the frames go back to their pool.
class ColourRecorder : public ZVKBlendoraInputVideoListener {
public:
    // Copies what the tests need during the call and keeps no reference to the frame. The lock
    // lets a test read the list while frames are still arriving.
    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput*, platform::PixelBuffer* frame) override
    {
        std::lock_guard lock(m_lock);
        m_colours.push_back(centre(frame));
        m_size = { double(frame->width()), double(frame->height()) };
    }
    std::vector<Colour> colours()
    {
        std::lock_guard lock(m_lock);
        return m_colours;
    }
    platform::Size size()
    {
        std::lock_guard lock(m_lock);
        return m_size;
    }

private:
    std::mutex m_lock;
    std::vector<Colour> m_colours;
    platform::Size m_size;
};

// Two seconds of red with a tone, then two of silent blue dissolving in over the red's last
// second: three seconds.
std::shared_ptr<_ZVKVideoCompositionCreatorResults> redDissolvingToBlue(const fs::path& folder)
{
    // Only the red file gets an audio track, so any sound in the composition comes from the first
    // clip.
    for (const char* colour : { "red", "blue" }) {
        const bool red = std::string(colour) == "red";
        const std::string command = std::string("ffmpeg -v error -y -f lavfi -i color=c=") + colour
            + ":s=64x48:r=25:d=2 "
            + (red ? "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:a aac " : "")
            + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + (folder / (std::string(colour) + ".mp4")).string();
        // A failed ffmpeg run gives null, which the tests check before going on.
        if (std::system(command.c_str()) != 0)
            return nullptr;
    }
    _ZVKVideoCompositionCreatorParameters parameters;
    parameters.outputSize = { 64, 48 };
    for (const char* name : { "red.mp4", "blue.mp4" })
        parameters.videoTracksData.push_back(_ZVKVideoCompositionCreatorVideoData::create(
            ZVKAsset::assetWithPath((folder / name).string()), name, nullptr, {}, 1.0f));
    // The duration stays at its default of 600/600, one second.
    _ZVKVideoCompositionCreatorTransition dissolve;
    dissolve.type = 1;
    // The overlap is what makes the result 2 + 2 - 1 = 3 seconds long instead of 4.
    dissolve.overlapsClip = true;
    parameters.videoTracksData[1]->startTransition = dissolve;
    std::shared_ptr<_ZVKVideoCompositionCreatorResults> made;
    // The callback writes to a local by reference, so it has to run before the function returns.
    // The error is dropped; a failed build shows as a null result.
    _ZVKVideoCompositionCreator::createCompositionWithParameters(
        parameters, [&](auto results, ZVKErrorRef) { made = results; });
    return made;
}

} // namespace

TEST(ZVKCompositionMovieInput, PushesTheComposedFramesThroughTheDissolveAndEndsOnce)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    std::string pattern = (fs::temp_directory_path() / "zvkmovieinput-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const auto made = redDissolvingToBlue(folder);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->composition->duration(), platform::MediaTime::make(3, 1));
    // A composition without its video composition gives no renderer.
    EXPECT_FALSE(ZVKVideoCompositionRenderer::create(made->composition, nullptr));
    auto renderer = ZVKVideoCompositionRenderer::create(made->composition, made->videoComposition);
    ASSERT_TRUE(renderer);

    const auto format = platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, false);
    EXPECT_FALSE(ZVKBlendoraInputVideo::initWithAsset("file:///nonexistent.mp4", renderer, format));
    auto movie = ZVKBlendoraInputVideo::initWithAsset("", renderer, format);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->mediaDuration(), platform::MediaTime::make(3, 1));
    // Counted rather than flagged, so that a second notification would show up as 2. It is atomic
    // because the observer may run on another thread.
    std::atomic<int> finishes { 0 };
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(ZVKBlendoraInputVideoDidFinishReadingNotification,
        movie.get(), nullptr, [&](const ZVKNotification&) { ++finishes; });
    auto recorder = std::make_shared<ColourRecorder>();
    // Added before the first pull, so that no early frame is missed.
    movie->addVideoListener(recorder);

    // Pulled as the mixer pulls, 10 ms at a time in real time, until the movie has nothing more.
    auto source = movie->audioSource();
    int pulls = 0;
    std::vector<float> peaks;
    const auto start = std::chrono::steady_clock::now();
    // 480 frames at 48000 a second are 10 ms, so three seconds take about 300 pulls. The limit of
    // 1000 stops the test if the movie never ends.
    for (; pulls < 1000 && source->moreDataAvailableToPull(); ++pulls) {
        auto buffer = BDAudioBuffer::create(format, 480);
        source->fillAudioBuffer(buffer.get(), 480);
        // The format is not interleaved, so buffer 0 holds 480 samples of a single channel.
        const auto* samples = static_cast<const float*>(buffer->bufferAtIndex(0));
        float peak = 0;
        for (int i = 0; i < 480; ++i)
            peak = std::max(peak, std::abs(samples[i]));
        peaks.push_back(peak);
        // Waits for a moment counted from the start rather than for a fixed time, so that a late
        // pull does not delay all those after it.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (pulls + 1)));
    }
    EXPECT_NEAR(pulls, 300, 5) << "the composition's three seconds";
    // Checked right after the loop, without waiting: the notification has to be out by the time
    // the sound runs dry.
    EXPECT_EQ(finishes.load(), 1);
    // The red clip's tone while it plays alone, silence once only the blue one is left.
    ASSERT_GE(peaks.size(), 295u);
    // Pulls 5 to 89 cover 0.05 to 0.9 s, before the dissolve starts at 1 s; pulls 215 to 294 cover
    // 2.15 to 2.95 s, after the red clip's end at 2 s. The gaps keep the fade and the edges out of
    // both checks.
    for (size_t i = 5; i < 90; ++i)
        EXPECT_GT(peaks[i], 0.05f) << "pull " << i;
    for (size_t i = 215; i < 295; ++i)
        EXPECT_LT(peaks[i], 0.01f) << "pull " << i;

    // Every frame after the first is pushed, 30 a second; a late one is skipped, so a slow machine
    // sees fewer of them (most at the start, while the compositor warms up).
    ASSERT_TRUE_SOON(!recorder->colours().empty() && isBlue(recorder->colours().back()));
    // One copy for all the checks below, so that they look at the same frames.
    const auto colours = recorder->colours();
    ASSERT_GE(colours.size(), 10u);
    // Three seconds at 30 a second make 90, so more would mean frames pushed twice.
    EXPECT_LE(colours.size(), 90u);
    EXPECT_EQ(recorder->size(), platform::Size(64, 48));
    // Red for its second, then the dissolve, then blue: the blue share of a frame never goes back.
    double blueShare = 0;
    int between = 0;
    for (const Colour c : colours) {
        // Near 0 for red, about 0.5 halfway and near 1 for blue. The 1 added below the line keeps
        // a black frame from dividing by zero.
        const double share = c.b / double(c.r + c.b + 1);
        // Compared with the highest share so far, not with the last frame's, so a slow slide back
        // is caught as well. The 0.02 allows for rounding and coding noise.
        EXPECT_GE(share, blueShare - 0.02) << c.r << " " << c.g << " " << c.b;
        blueShare = std::max(blueShare, share);
        between += isBetween(c);
    }
    EXPECT_GE(between, 1) << "the middle of the dissolve was shown";
    EXPECT_TRUE(isRed(colours.front()));
    EXPECT_TRUE(isBlue(colours.back())) << "the incoming clip after the transition";
    fs::remove_all(folder);
}

// In the media mixer the movie's sound is pulled on the mixer's audio queue while its frames are
// drawn on the video queue: composing never holds up either, and the mixer composes the movie's
// frames until it ends.
TEST(ZVKCompositionMovieInput, PlaysThroughTheMediaMixerToItsEnd)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    std::string pattern = (fs::temp_directory_path() / "zvkmovieinput-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const auto made = redDissolvingToBlue(folder);
    ASSERT_TRUE(made);
    const auto format = platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, false);
    auto movie = ZVKBlendoraInputVideo::initWithAsset(
        "", ZVKVideoCompositionRenderer::create(made->composition, made->videoComposition), format);
    ASSERT_TRUE(movie);
    std::atomic<int> finishes { 0 };
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(ZVKBlendoraInputVideoDidFinishReadingNotification,
        movie.get(), nullptr, [&](const ZVKNotification&) { ++finishes; });

    // Counts only the frames reported as successful. The counter is atomic because the test reads
    // it from its own thread.
    struct FrameCounter : ZVKBlendoraDataConsumer {
        void blendoraDataConsumerFrameProcessingIsFinished(ZVKBlendora*, bool success) override
        {
            composed += success ? 1 : 0;
        }
        std::atomic<int> composed { 0 };
    };
    auto counter = std::make_shared<FrameCounter>();
    auto clock = ZVKBlendoraSilenceInput::initWithAudioFormat(format, true);
    auto mixer = ZVKBlendora::initWithOutputVideoSize({ 64, 48 }, format);
    ASSERT_TRUE(clock && mixer);
    mixer->setDataConsumer(counter);
    // The silence input is the master for sound, and the movie is only one of the active streams;
    // for video the movie is the master as well.
    mixer->setMasterAudioInput(clock);
    mixer->setActiveAudioStreamInputs({ movie });
    mixer->setMasterVideoInput(movie);
    mixer->setActiveVideoInputs({ movie });
    ASSERT_TRUE(mixer->start());
    // Twenty seconds for a three-second movie, to leave room for a slow machine.
    ASSERT_TRUE_WITHIN(finishes.load() == 1, 20000);
    // The mixer is paused before the clock stops pushing and before the count is read.
    mixer->pause();
    clock->setPushAudio(false);
    // Three seconds at 30 a second would be 90; 60 leaves room for late frames that are skipped.
    EXPECT_GE(counter->composed.load(), 60) << "the movie's frames, composed by the mixer";
    fs::remove_all(folder);
}

// A section of sound squeezed into a shorter place plays through it re-timed: its last moments
// (the file's 880 Hz after a second of 440 Hz) sound at the end of the place rather than being cut.
TEST(ZVKCompositionMovieInput, ASqueezedSectionSoundsThroughItsPlace)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    std::string pattern = (fs::temp_directory_path() / "zvkmovieinput-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    // The picture has no sound and the tone is a file of its own, one second of 440 Hz and then
    // one of 880 Hz. It is made at 44100 a second and played at 48000, so its rate is converted on
    // the way too.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=red:s=64x48:r=25:d=2 -c:v libx264 -preset "
                           "ultrafast -pix_fmt yuv420p "
                  + (folder / "red.mp4").string()
                  + " && ffmpeg -v error -y -f lavfi -i "
                    "sine=frequency=440:sample_rate=44100:d=1 -f lavfi -i sine=frequency=880:sample_rate=44100:d=1 "
                    "-filter_complex \"[0][1]concat=n=2:v=0:a=1\" "
                  + (folder / "tone.wav").string())
                              .c_str()),
        0);
    const auto picture = ZVKAsset::assetWithPath((folder / "red.mp4").string());
    const auto sound = ZVKAsset::assetWithPath((folder / "tone.wav").string());
    const platform::MediaTime slot = platform::MediaTime::make(1, 1);
    auto composition = std::make_shared<ZVKMutableComposition>();
    composition->naturalSize = { 64, 48 };
    auto& video = composition->addMutableTrackWithMediaType(ZVKMediaTypeVideo);
    ASSERT_TRUE(composition->insertTimeRange(video, { platform::MediaTime::zero(), slot },
        picture->tracksWithMediaType(ZVKMediaTypeVideo).at(0), picture, platform::MediaTime::zero()));
    auto& audio = composition->addMutableTrackWithMediaType(ZVKMediaTypeAudio);
    // A second and a quarter: all of the 440 Hz and the first quarter second of the 880 Hz.
    const platform::MediaTimeRange section { platform::MediaTime::zero(), platform::MediaTime::make(5, 4) };
    ASSERT_TRUE(composition->insertTimeRange(
        audio, section, sound->tracksWithMediaType(ZVKMediaTypeAudio).at(0), sound, platform::MediaTime::zero()));
    // The section goes in at its full length first, and then its place is shrunk to the picture's
    // one second. That is 1.25 times as fast, so the change of tone moves from 1 s to 1 / 1.25 =
    // 0.8 s.
    composition->scaleTimeRange(audio, section, slot);
    auto videoComposition = std::make_shared<ZVKVideoComposition>();
    videoComposition->renderSize = { 64, 48 };
    // The instruction is written by hand, as no creator builds this composition. Its layer names
    // the video track by the ID the composition gave it, and both ranges fill the whole second.
    _ZVKVideoCompositionMainInstruction instruction;
    instruction.timeRange = { platform::MediaTime::zero(), slot };
    _ZVKVideoCompositionLayerInstruction layer;
    layer.trackID = video.trackID;
    layer.timeRange = instruction.timeRange;
    instruction.layerInstructions.push_back(layer);
    videoComposition->instructions = { instruction };

    const auto format = platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, false);
    auto movie = ZVKBlendoraInputVideo::initWithAsset(
        "", ZVKVideoCompositionRenderer::create(composition, videoComposition), format);
    ASSERT_TRUE(movie);
    auto source = movie->audioSource();
    std::vector<float> samples;
    // Pulled without waiting between blocks, as only the samples matter here. The limit of 200
    // pulls is two seconds of sound, twice what is expected.
    for (int pulls = 0; pulls < 200 && source->moreDataAvailableToPull(); ++pulls) {
        auto buffer = BDAudioBuffer::create(format, 480);
        source->fillAudioBuffer(buffer.get(), 480);
        const auto* left = static_cast<const float*>(buffer->bufferAtIndex(0));
        // Keeps the left channel alone, so an index into samples divided by 48000 is the time in
        // seconds.
        samples.insert(samples.end(), left, left + 480);
    }
    // The tolerance is one pull of 480 samples.
    EXPECT_NEAR(double(samples.size()), 48000, 480) << "the place's second";
    // The two windows lie on either side of the change at 0.8 s and keep clear of it. Looking for
    // 880 Hz in the second also shows that the pitch is kept: simply playing the samples 1.25
    // times as fast would raise it to 1100 Hz.
    EXPECT_GT(toneLevel(samples, 48000, 0.1, 0.5, 440), 5 * toneLevel(samples, 48000, 0.1, 0.5, 880));
    EXPECT_GT(toneLevel(samples, 48000, 0.85, 0.97, 880), 5 * toneLevel(samples, 48000, 0.85, 0.97, 440));
    fs::remove_all(folder);
}
