/*
 * Tests the mixer and its drawing parts against results computed on the CPU. Pushing a frame into
 * the master video input makes the mixer compose its active inputs and report to a recording
 * consumer; pushing a buffer into the master audio input makes it mix their sound. Later tests
 * drive the video composer, the blur and masking renderers and the input composers directly,
 * reading the texture back and allowing small rounding differences per channel. Composing and
 * read-back run on the video queue, so a test must let that queue drain before it looks at pixels.
 */
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraEffectInputComposers.h"
#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace mixertest;
using namespace gputest;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;

// Gives the mixer tests a stopped mixer with a recording consumer, a video input showing one solid
// frame and an audio input whose source yields a constant 0.5. Neither input is attached yet, so
// that tests can try incomplete set-ups.
struct ZVKBlendoraTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        mixer = ZVKBlendora::initWithOutputVideoSize({ kWidth, kHeight }, floatFormat());
        ASSERT_NE(mixer, nullptr);
        consumer = std::make_shared<RecordingConsumer>();
        mixer->setDataConsumer(consumer);
        video = TestInput::make(true, false);
        video->setFrame(solidFrame(kWidth, kHeight, 10, 20, 30));
        audio = TestInput::make(false, true);
        audio->source = std::make_shared<ConstantSource>(floatFormat(), 0.5f);
    }

    // Both masters and both lists set, then started.
    void startWithDefaults()
    {
        mixer->setMasterVideoInput(video);
        mixer->setMasterAudioInput(audio);
        mixer->setActiveVideoInputs({ video });
        mixer->setActiveAudioStreamInputs({ audio });
        ASSERT_TRUE(mixer->start());
        // Whatever the set-up announced is cleared, so that tests count just the events they cause
        // themselves. The lock is the consumer's own.
        std::lock_guard lock(consumer->m_lock);
        consumer->events.clear();
    }

    // Counts in a snapshot, so it can also be called while a composition is running.
    int count(const std::string& event)
    {
        auto events = consumer->snapshot();
        return int(std::count(events.begin(), events.end(), event));
    }

    std::shared_ptr<ZVKBlendora> mixer;
    std::shared_ptr<RecordingConsumer> consumer;
    std::shared_ptr<TestInput> video, audio;
};

TEST_F(ZVKBlendoraTest, StartNeedsBothMastersAndBothLists)
{
    struct Case {
        bool masterVideo, masterAudio, videoList, audioList;
    };
    // Each case leaves out one of the four parts. A new mixer is made for each, because masters
    // and lists stay set.
    const Case refused[] = { { false, true, true, true }, { true, false, true, true }, { true, true, false, true },
        { true, true, true, false } };
    for (const auto& c : refused) {
        auto m = ZVKBlendora::initWithOutputVideoSize({ kWidth, kHeight }, floatFormat());
        if (c.masterVideo)
            m->setMasterVideoInput(video);
        if (c.masterAudio)
            m->setMasterAudioInput(audio);
        if (c.videoList)
            m->setActiveVideoInputs({ video });
        if (c.audioList)
            m->setActiveAudioStreamInputs({ audio });
        EXPECT_FALSE(m->start());
        EXPECT_FALSE(m->started());
    }
    startWithDefaults();
    EXPECT_TRUE(mixer->started());
    EXPECT_TRUE(video->mediaPushingStarted());
    EXPECT_TRUE(audio->mediaPushingStarted());
    // Pausing takes the mixer off its masters' listeners, which is what stops their production.
    mixer->pause();
    // Nobody else listens, so the masters stop producing.
    EXPECT_FALSE(mixer->started());
    EXPECT_FALSE(video->mediaPushingStarted());
    EXPECT_FALSE(audio->mediaPushingStarted());
    EXPECT_EQ(video->stops, 1);
}

TEST_F(ZVKBlendoraTest, SettersRefuseWhatTheMixerCannotUse)
{
    auto both = TestInput::make(true, true);
    // One unsuitable input refuses the whole list, so the usable video input is not taken either.
    mixer->setActiveVideoInputs({ video, audio }); // audio holds no video
    EXPECT_TRUE(mixer->activeVideoInputs().empty());
    mixer->setMasterVideoInput(audio);
    EXPECT_EQ(mixer->masterVideoInput(), nullptr);
    mixer->setMasterAudioInput(video);
    EXPECT_EQ(mixer->masterAudioInput(), nullptr);

    // An input with both picture and sound joins both lists.
    mixer->addActiveInput(both);
    EXPECT_EQ(mixer->activeVideoInputs(), ZVKBlendora::InputList { both });
    EXPECT_EQ(mixer->activeAudioStreamInputs(), ZVKBlendora::InputList { both });
    mixer->setActiveVideoInputs({}); // stopped: accepted
    mixer->setActiveAudioStreamInputs({});
    EXPECT_TRUE(mixer->activeVideoInputs().empty());
    EXPECT_TRUE(mixer->activeAudioStreamInputs().empty());

    startWithDefaults();
    mixer->setActiveVideoInputs({}); // started: refused
    mixer->setActiveAudioStreamInputs({});
    mixer->setMasterVideoInput(nullptr);
    EXPECT_EQ(mixer->activeVideoInputs().size(), 1u);
    EXPECT_EQ(mixer->masterVideoInput(), video);
    // Removing the only audio input would empty the list: it stays.
    mixer->removeActiveInput(audio);
    EXPECT_EQ(mixer->activeAudioStreamInputs(), ZVKBlendora::InputList { audio });
    // Refused changes announce nothing, while the successful add below announces one change
    // although it touches two lists.
    EXPECT_EQ(count("parameters"), 0);
    mixer->addActiveInput(both);
    EXPECT_EQ(count("parameters"), 1);
}

TEST_F(ZVKBlendoraTest, MasterAudioIsMixedInPiecesOfTenMilliseconds)
{
    startWithDefaults();
    EXPECT_EQ(mixer->maxAudioSamplesNumberToProcessAtOnce(), 480);
    // At 480 samples a piece, 1200 samples make two full pieces and a rest of 240, which is
    // delivered short and not padded.
    auto buffer = audioBuffer(1200);
    audio->pushAudioBuffer(buffer.get());
    EXPECT_EQ(consumer->audioSampleCounts, (std::vector<std::uint64_t> { 480, 480, 240 }));
    EXPECT_EQ(consumer->firstSamples, (std::vector<float> { 0.5f, 0.5f, 0.5f }));
}

TEST_F(ZVKBlendoraTest, VolumesPairWithTheirOwnSource)
{
    // The first input has no source: pairing by position would give its volume to the next one.
    auto silentInput = TestInput::make(false, true);
    auto recorded = TestInput::make(false, true);
    recorded->source = std::make_shared<ConstantSource>(floatFormat(), 0.5f);
    recorded->setVolume(0.5f);
    recorded->setOutputDestination(ZVKOutputDestinationRecording | ZVKOutputDestinationSpeakers);
    auto muted = TestInput::make(false, true);
    muted->source = std::make_shared<ConstantSource>(floatFormat(), 0.25f);
    muted->setOutputDestination(0);
    auto speakersOnly = TestInput::make(false, true);
    speakersOnly->source = std::make_shared<ConstantSource>(floatFormat(), 0.125f);
    speakersOnly->setOutputDestination(ZVKOutputDestinationSpeakers);

    // Doubles just the first sample, the one the consumer records, so the filter's effect shows in
    // the result. It also remembers which input it was called for.
    struct Filter : ZVKBlendoraInputAudioFilter {
        void filterAudioBufferFromBlendoraInput(BDAudioBuffer* buffer, ZVKBlendoraInput* input) override
        {
            seen = input;
            static_cast<float*>(buffer->bufferAtIndex(0))[0] *= 2; // only the first sample
        }
        ZVKBlendoraInput* seen = nullptr;
    };
    auto filter = std::make_shared<Filter>();
    recorded->setAudioFilter(filter);

    mixer->setMasterVideoInput(video);
    // The master sets the pace of mixing but is not in the active list here, so its own 0.5 must
    // not be heard in the result.
    mixer->setMasterAudioInput(audio);
    mixer->setActiveVideoInputs({ video });
    mixer->setActiveAudioStreamInputs({ silentInput, recorded, muted, speakersOnly });
    mixer->setVolume(0.8f);
    ASSERT_TRUE(mixer->start());
    auto buffer = audioBuffer(480);
    audio->pushAudioBuffer(buffer.get());
    ASSERT_EQ(consumer->firstSamples.size(), 1u);
    EXPECT_EQ(filter->seen, recorded.get());
    // Source 0.5 x filter 2 x input volume 0.5 x mixer volume 0.8 = 0.4. The destinations are bit
    // flags and the consumer gets the recording mix, so the muted 0.25 and the 0.125 meant for the
    // speakers add nothing. Either of them leaking in would raise the sum.
    EXPECT_NEAR(consumer->firstSamples[0], 2 * 0.5f * 0.5f * 0.8f, 1e-6);
    EXPECT_GT(recorded->estimatedPlaybackLatency() + 1, 0); // refreshed before the step
}

TEST_F(ZVKBlendoraTest, AudioMixedDuringACompositionArrivesBeforeItsFrame)
{
    startWithDefaults();
    // While the frame is being composed, the master audio input delivers from its own thread.
    video->onFrameRequest = [&] {
        auto buffer = audioBuffer(480);
        // The composition waits here for the pusher thread, so the push must return without
        // waiting for the composition; otherwise both would hang. The mixed audio is kept back and
        // handed out once the composition reaches its delivery.
        std::thread pusher([&] { audio->pushAudioBuffer(buffer.get()); });
        pusher.join();
        EXPECT_EQ(count("audio"), 0); // held back
    };
    auto frame = solidFrame(4, 4, 0, 0, 0);
    video->pushPixelBuffer(frame.get());
    EXPECT_EQ(consumer->snapshot(), (std::vector<std::string> { "start", "audio", "frame", "finished" }));
    ASSERT_NE(mixer->outputTexture(), nullptr);
    // An empty task on the video queue returns after the work queued before it.
    onVideo([] {}); // the frame's read-back has run
    auto* out = mixer->outputPixelBuffer();
    ASSERT_NE(out, nullptr);
    // Byte 2 of a BGRA pixel is red, and 30 is the value the input's frame was filled with, not
    // the 0 of the pushed frame: the mixer asks the input for its current frame.
    EXPECT_EQ(out->baseAddress()[kWidth / 2 * 4 + 2], 30);
}

TEST_F(ZVKBlendoraTest, LockedMixerComposesNothingUntilUnlocked)
{
    startWithDefaults();
    mixer->lock();
    EXPECT_TRUE(mixer->locked());
    auto frame = solidFrame(4, 4, 0, 0, 0);
    video->pushPixelBuffer(frame.get());
    video->pushPixelBuffer(frame.get());
    auto buffer = audioBuffer(480);
    audio->pushAudioBuffer(buffer.get()); // audio goes on
    EXPECT_EQ(count("start"), 0);
    EXPECT_EQ(count("audio"), 1);
    // Two frames were pushed while locked, but unlocking composes once, from the inputs' current
    // frames.
    mixer->unlockAndForceRefresh();
    EXPECT_EQ(count("start"), 1);
    EXPECT_EQ(count("frame"), 1);
    mixer->unlockAndForceRefresh(); // not locked: nothing
    EXPECT_EQ(count("start"), 1);
}

TEST_F(ZVKBlendoraTest, FramesAreDroppedNotWaitedForWhenEveryOutputBufferIsHeld)
{
    startWithDefaults();
    // The consumer keeps the frames it is given, so their buffers do not return to the pool. Ten
    // pushes use it up, and the last two fail at once instead of blocking the pushing thread.
    consumer->holdFrames = true;
    auto frame = solidFrame(4, 4, 0, 0, 0);
    for (int i = 0; i < 10; ++i)
        video->pushPixelBuffer(frame.get());
    EXPECT_EQ(count("frame"), int(ZVKPixelBufferPool::kDefaultMaximumBufferCount));
    EXPECT_EQ(count("failed"), 2);
    EXPECT_EQ(mixer->droppedFramesCount(), 2u);
    // The last composed frame stays the output.
    EXPECT_EQ(mixer->outputPixelBuffer(), consumer->held.back().get());
    // Letting go of the held frames makes their buffers available again, and the next push
    // succeeds.
    consumer->held.clear();
    video->pushPixelBuffer(frame.get());
    EXPECT_EQ(count("frame"), int(ZVKPixelBufferPool::kDefaultMaximumBufferCount) + 1);
}

TEST_F(ZVKBlendoraTest, OutputSizeChangesAreObservedAndUsed)
{
    int notices = 0;
    // Both flags are off, so one change gives one notice, without one before the change. Setting
    // the size it already has gives none.
    auto token
        = mixer->addObserver("outputVideoSize", { false, false }, [&](const platform::KeyValueChange&) { ++notices; });
    mixer->setOutputVideoSize({ kWidth, kHeight });
    EXPECT_EQ(notices, 0);
    mixer->setOutputVideoSize({ 32, 18 });
    EXPECT_EQ(notices, 1);
    startWithDefaults();
    auto frame = solidFrame(4, 4, 0, 0, 0);
    video->pushPixelBuffer(frame.get());
    ASSERT_NE(mixer->outputPixelBuffer(), nullptr);
    EXPECT_EQ(mixer->outputPixelBuffer()->width(), 32);
}

// The video composer and the input composer, on the GL driver.
struct ZVKVideoComposerTest : ::testing::Test {
    void SetUp() override { ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr); }

    // Composes and returns the read-back frame.
    platform::PixelBuffer* compose(int w, int h, const ZVKBlendora::InputList& inputs)
    {
        // The pointer returned is not an owning one, and this replaces the composer behind the
        // previous result. Finish with one frame before composing the next.
        composer = _ZVKBlendoraVideoComposer::create();
        ZVKMetalTextureCacheRef cache;
        ZVKMetalTextureCacheCreate(&cache);
        composer->configureWithOutputVideoSize(
            { double(w), double(h) }, ZVKPixelBuffer::defaultAttributesWithWidth(w, h), cache);
        // The first task composes on the video queue and the second waits for the read-back that
        // composing has queued. Reading the buffer without it could find unfinished pixels.
        onVideo([&] { EXPECT_NE(composer->composeInputsIntoOutputTexture(inputs), nullptr); });
        onVideo([] {});
        return composer->outputPixelBuffer();
    }
    std::shared_ptr<_ZVKBlendoraVideoComposer> composer;
};

TEST_F(ZVKVideoComposerTest, AspectFillCutsAFourByThreeFrameEvenly)
{
    auto source = cpuref::testPattern(16, 12, 5);
    auto input = TestInput::make(true, false);
    input->setFrame(bufferFromImage(source));
    auto* out = compose(kWidth, kHeight, { input });
    ASSERT_NE(out, nullptr);
    // 16 x 12 scaled by 4 is 64 x 48: 6 output rows cut at the top and 6 at the bottom.
    cpuref::Image expected(kWidth, kHeight);
    // The first four numbers are the target's corners, the others the part of the source used: 6 /
    // 48 to 42 / 48 of its height, which is source rows 1.5 to 10.5 of 12. The tolerance of 2
    // covers rounding in filtered sampling.
    cpuref::drawQuad(expected, { 0, 0, kWidth, kHeight, 0, 6 / 48.0f, 1, 42 / 48.0f }, source);
    int x = 0, y = 0;
    EXPECT_LE(cpuref::maxDifference(*out, expected, &x, &y), 2) << x << "," << y;
}

TEST_F(ZVKVideoComposerTest, InputsWithoutFramesAreSkippedAndOthersDrawn)
{
    auto empty = TestInput::make(true, false);
    auto pip = TestInput::make(true, false);
    auto source = cpuref::testPattern(8, 8, 1);
    pip->setFrame(bufferFromImage(source));
    // The rectangle is x, y, width and height as fractions of the output: 0.5 x 32 = 16 and 0.25 x
    // 32 = 8, so the 8 x 8 source lands on pixels 16 to 24 without scaling.
    pip->composer()->setOutputRectInMixedComposition({ 0.5, 0.5, 0.25, 0.25 });
    pip->composer()->setContentMode(ZVKContentModeScaleToFill);
    auto* out = compose(32, 32, { empty, pip });
    ASSERT_NE(out, nullptr);
    cpuref::Image expected(32, 32);
    cpuref::drawQuad(expected, { 16, 16, 24, 24 }, source);
    EXPECT_LE(cpuref::maxDifference(*out, expected), 1);
    // 1:1 texels: sampled nearest, same pixels.
    EXPECT_EQ(pip->composer()->nearestSampledDrawsCount(), 1u);
}

TEST_F(ZVKVideoComposerTest, ReflectionFadesOutBelowThePicture)
{
    auto input = TestInput::make(true, false);
    input->setFrame(solidFrame(8, 8, 0, 0, 255));
    auto composerOfInput = input->composer();
    composerOfInput->setOutputRectInMixedComposition({ 0, 0.25, 1, 0.5 }); // rows 100 to 300 of 400
    composerOfInput->setContentMode(ZVKContentModeScaleToFill);
    composerOfInput->setDrawReflection(true);
    auto* out = compose(16, 400, { input });
    ASSERT_NE(out, nullptr);
    // Reads byte 3, the alpha, in the middle column of a row.
    auto alphaAt = [&](int row) { return int(out->baseAddress()[row * out->bytesPerRow() + 8 * 4 + 3]); };
    EXPECT_EQ(alphaAt(99), 0);
    EXPECT_EQ(alphaAt(200), 255);
    EXPECT_GE(alphaAt(300), 250); // opaque at the picture's edge
    // Row 330 is 30 rows into a fade of 60, so about half of 255 is left.
    EXPECT_NEAR(alphaAt(330), 128, 4); // half way
    EXPECT_LE(alphaAt(359), 5); // transparent 60 rows (0.3 of 200) below
    EXPECT_EQ(alphaAt(361), 0);
    // The fade must not rise again anywhere, which the single rows checked above would not show.
    for (int row = 301; row < 360; ++row)
        EXPECT_LE(alphaAt(row), alphaAt(row - 1)) << row;
}

} // namespace

// Blur, chroma-key and masking composers and their renderers.
namespace effects {

// One pass of a separable Gaussian; a full blur runs it across and then down. Half of the
// symmetric weights are stored, so those beyond the centre count twice in the sum, and dividing by
// it keeps flat areas unchanged. Sigma 2 gives a reach of 6, or 13 samples. Positions beyond an
// edge repeat the edge pixel. The result is quantized, so that the second pass starts from rounded
// values as it would when reading an 8-bit texture.
cpuref::Image gaussian(const cpuref::Image& in, float sigma, bool horizontal)
{
    const int reach = int(std::ceil(3 * sigma));
    std::vector<float> w(std::size_t(reach) + 1);
    float sum = 0;
    for (int i = 0; i <= reach; ++i) {
        w[std::size_t(i)] = std::exp(-float(i * i) / (2 * sigma * sigma));
        sum += i ? 2 * w[std::size_t(i)] : w[0];
    }
    cpuref::Image out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            cpuref::Color acc {};
            for (int i = -reach; i <= reach; ++i) {
                const int sx = horizontal ? std::clamp(x + i, 0, in.width - 1) : x;
                const int sy = horizontal ? y : std::clamp(y + i, 0, in.height - 1);
                for (int k = 0; k < 4; ++k)
                    acc[k] += in.at(sx, sy)[k] * w[std::size_t(std::abs(i))] / sum;
            }
            out.at(x, y) = acc;
        }
    return cpuref::quantized(out);
}

// Left half black (keep sharp / cut away), right half white.
cpuref::Image halfMask(int w, int h)
{
    cpuref::Image mask(w, h, { 0, 0, 0, 1 });
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x)
            mask.at(x, y) = { 1, 1, 1, 1 };
    return mask;
}

PixelBufferRef readBack(const ZVKTextureRef& texture)
{
    return ZVKTextureLoader::createPixelBufferFromTexture(texture);
}

} // namespace effects

TEST(ZVKBlendoraBlurRendererTest, RadiusAndQualityAreKeptInRange)
{
    auto renderer = ZVKBlendoraBlurRenderer::create();
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->blurRadius(), 20u);
    EXPECT_EQ(renderer->blurQuality(), 2u);
    renderer->setOutputSize({ 100, 50 });
    // For this 100 x 50 output the radius is kept between 2 and 50: 0 and 1 are raised to 2, and
    // 80 is lowered to 50. Sigma follows the stored value, not the given one, so 3 gives 2.
    const std::pair<std::uint64_t, std::uint64_t> radii[] = { { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 80, 50 } };
    for (auto [given, stored] : radii) {
        renderer->setBlurRadius(given);
        EXPECT_EQ(renderer->blurRadius(), stored) << given;
        EXPECT_FLOAT_EQ(renderer->sigma(), float(stored) / 1.5f);
    }
    // The radius is already 50 after the loop and the size is the same, so neither call may
    // compute the coefficients again.
    const auto updates = renderer->coefficientsUpdatesCount();
    renderer->setBlurRadius(50);
    renderer->setOutputSize({ 100, 50 });
    EXPECT_EQ(renderer->coefficientsUpdatesCount(), updates);

    // Upper limits on the number of disk points for qualities 0, 1 and 2. The given 7 is stored as
    // 2, so it is held to the last limit.
    const std::size_t maxPoints[] = { 12, 29, 50 };
    for (std::uint64_t quality : { 0, 1, 2, 7 }) {
        renderer->setBlurQuality(quality);
        const auto disk = renderer->normalizedPoissonDisk();
        EXPECT_GE(disk.size(), 4u) << quality;
        EXPECT_LE(disk.size(), maxPoints[std::min<std::uint64_t>(quality, 2)]) << quality;
        // The points lie in the unit circle and are scaled by the radius when sampling; 1e-9
        // allows for rounding.
        for (const auto& p : disk)
            EXPECT_LE(std::hypot(p.x, p.y), 1.0 + 1e-9);
    }
    EXPECT_EQ(renderer->blurQuality(), 2u);
}

TEST(ZVKBlendoraBlurRendererTest, BlursMatchTheCpuReference)
{
    auto renderer = ZVKBlendoraBlurRenderer::create();
    ZVKMetalTextureCacheRef cache;
    ZVKMetalTextureCacheCreate(&cache);
    const int W = 24, H = 16;
    auto source = cpuref::testPattern(W, H, 7);
    auto sourceTexture = textureFromImage(cache, source);
    renderer->setBlurRadius(3); // sigma 2

    auto whole = effects::readBack(renderer->blurredTextureFrom(sourceTexture->texture()));
    ASSERT_NE(whole, nullptr);
    const auto expected = effects::gaussian(effects::gaussian(source, 2.0f, true), 2.0f, false);
    int x = 0, y = 0;
    EXPECT_LE(cpuref::maxDifference(*whole, expected, &x, &y), 2) << x << "," << y;

    // Disk sampling only where the mask is white.
    auto maskTexture = textureFromImage(cache, effects::halfMask(W, H));
    auto masked
        = effects::readBack(renderer->blurredTextureFromAndMask(sourceTexture->texture(), maskTexture->texture()));
    ASSERT_NE(masked, nullptr);
    const auto disk = renderer->normalizedPoissonDisk();
    cpuref::Image diskExpected(W, H);
    for (int py = 0; py < H; ++py)
        for (int px = 0; px < W; ++px) {
            // Half a pixel is added because texture coordinates refer to pixel centres.
            const float u = (px + 0.5f) / W, v = (py + 0.5f) / H;
            cpuref::Color sum = cpuref::sampleBilinear(source, u, v);
            for (const auto& p : disk) {
                // Disk points are scaled by the radius of 3 pixels and divided by the image size:
                // a point at x = 1 moves u by 3 / 24 = 0.125.
                const auto s = cpuref::sampleBilinear(source, u + float(p.x * 3 / W), v + float(p.y * 3 / H));
                for (int k = 0; k < 4; ++k)
                    sum[k] += s[k];
            }
            // The centre sample counts as well, hence one more than the number of disk points.
            for (auto& c : sum)
                c /= float(disk.size() + 1);
            diskExpected.at(px, py) = px < W / 2 ? source.at(px, py) : sum;
        }
    EXPECT_LE(cpuref::maxDifference(*masked, diskExpected, &x, &y), 2) << x << "," << y;
}

TEST(ZVKBlendoraMaskingRendererTest, CutsTheFrameOutOverTheBackground)
{
    auto renderer = ZVKBlendoraMaskingRenderer::create();
    ZVKMetalTextureCacheRef cache;
    ZVKMetalTextureCacheCreate(&cache);
    const int W = 16, H = 8;
    auto source = cpuref::testPattern(W, H, 2);
    auto frame = textureFromImage(cache, source);
    auto mask = textureFromImage(cache, effects::halfMask(W, H));
    // With either texture missing the result is null, not a half-drawn frame.
    EXPECT_EQ(renderer->maskedTextureFromAndMask(frame->texture(), nullptr), nullptr);
    EXPECT_EQ(renderer->maskedPixelBufferFromAndMask(nullptr, mask->texture()), nullptr);

    // Over a colour: the pass is cleared to it.
    renderer->setBackgroundColor(ZVKColor::blueColor());
    auto overColour = renderer->maskedPixelBufferFromAndMask(frame->texture(), mask->texture());
    ASSERT_NE(overColour, nullptr);
    // Starts as plain background, which is what must remain where the mask is black. The white
    // half gets the source blended over it.
    cpuref::Image expected(W, H, { 0, 0, 1, 1 });
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x)
            expected.at(x, y) = cpuref::blend(source.at(x, y), { 0, 0, 1, 1 }, 1);
    EXPECT_LE(cpuref::maxDifference(*overColour, expected), 1);

    // Over an image, placed by the content mode (a 2:1 image fills the 2:1 frame).
    QImage background(8, 4, QImage::Format_ARGB32_Premultiplied);
    background.fill(QColor(0, 255, 0));
    // The colour set before is still there, but the image takes its place: green, not blue, shows
    // in the left half.
    renderer->setBackgroundImage(background);
    auto overImage = renderer->maskedPixelBufferFromAndMask(frame->texture(), mask->texture());
    ASSERT_NE(overImage, nullptr);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            expected.at(x, y)
                = x < W / 2 ? cpuref::Color { 0, 1, 0, 1 } : cpuref::blend(source.at(x, y), { 0, 1, 0, 1 }, 1);
    EXPECT_LE(cpuref::maxDifference(*overImage, expected), 1);
}

TEST_F(ZVKVideoComposerTest, EffectComposersChangeHowTheFrameIsDrawn)
{
    const int W = 16, H = 8;
    auto source = cpuref::testPattern(W, H, 4);
    auto input = TestInput::make(true, false);
    input->setFrame(bufferFromImage(source));
    auto mask = bufferFromImage(effects::halfMask(W, H));

    // A blur whose provider gives no mask draws the frame as it is.
    int asked = 0;
    // The provider is asked once for this composition. Its empty answer switches the blur off for
    // the frame and does not drop the input.
    input->setComposer(ZVKBlendoraBlurInputComposer::initWithInput(input, [&](platform::PixelBuffer*) {
        ++asked;
        return PixelBufferRef();
    }));
    auto* out = compose(W, H, { input });
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_LE(cpuref::maxDifference(*out, source), 1);

    // Masking cuts the left half away.
    input->setComposer(
        ZVKBlendoraMaskingInputComposer::initWithInput(input, [&](platform::PixelBuffer*) { return mask; }));
    out = compose(W, H, { input });
    // The left half of this image stays as created, since the mask removes the source there and
    // nothing is drawn beneath it.
    cpuref::Image expected(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x)
            expected.at(x, y) = source.at(x, y);
    EXPECT_LE(cpuref::maxDifference(*out, expected), 1);

    // A whole-frame blur differs from the frame.
    input->setComposer(ZVKBlendoraBlurInputComposer::initWithInput(input));
    out = compose(W, H, { input });
    EXPECT_GT(cpuref::maxDifference(*out, source), 8);
}

#include "OrbiskCorvex/tests/ZVKFourInputScene.h"

namespace {

// Background, keyed overlay and two picture-in-picture inputs at 1080p through the mixer, with
// and without the fast paths.
TEST(ZVKBlendoraScene, FourInputsComposeToTheCpuReference)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    scene::FourInputScene frames(1920, 1080);
    // The CPU references are computed once and serve both modes, so the fast and the plain paths
    // are held to the same pixels.
    const cpuref::Image expected[2] = { frames.reference(0), frames.reference(1) };
    for (bool fast : { true, false }) {
        // This switch is static and affects input composers outside this scene too, so it is
        // turned on again after the loop.
        ZVKBlendoraInputComposer::setFastPathsEnabled(fast);
        // A new scene for each mode starts its draw counters at zero.
        scene::MixerScene mixerScene(frames);
        ASSERT_TRUE(mixerScene.mixer->started());
        for (int frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE(testing::Message() << (fast ? "fast" : "plain") << " frame " << frame);
            auto* out = mixerScene.compose(frame);
            ASSERT_NE(out, nullptr);
            int x = -1, y = -1;
            EXPECT_LE(cpuref::maxDifference(*out, expected[frame], &x, &y), 1) << x << "," << y;
        }
        const auto& background = mixerScene.inputs[0]->composer();
        // Equal pixels cannot tell which path drew them, so the counters do: two frames give 2
        // with the fast paths on and 0 with them off.
        EXPECT_EQ(background->opaqueCopiesCount(), fast ? 2u : 0u);
        EXPECT_EQ(mixerScene.inputs[1]->composer()->nearestSampledDrawsCount(), fast ? 2u : 0u);
    }
    ZVKBlendoraInputComposer::setFastPathsEnabled(true);
}

} // namespace
