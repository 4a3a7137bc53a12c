/*
 * Checks call window geometry, audio sample arithmetic and the path of remote audio to the avatar,
 * without starting a call. On that path a hook buffers 48 kHz blocks, a forwarder turns them into
 * 16 kHz buffers when drained, and the window wiring hands buffers to its host while its flag is
 * on. The wiring test replaces the window and its video view with recorders whose call lists are
 * compared as whole vectors, so the order of calls matters as well as their presence.
 */
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/calls/CallVideoLayout.h"
#include "KalvoCompanion/calls/CallWindowWiring.h"
#include "KalvoCompanion/calls/PulseAudioDeviceModule.h"
#include "KalvoCompanion/calls/RemoteAudioForwarder.h"
#include "KalvoCompanion/calls/WebRTCAudioCustomProcessingDelegate.h"
#include "platform/media/PcmBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kalvo {
namespace {

TEST(CallVideoLayout, PerWindowMode)
{
    const QSizeF view(400, 300);
    // Without a window mode there is no layout, so the result is an empty optional; the
    // dereferences below rely on a mode being given.
    EXPECT_FALSE(CallVideoLayout::make(std::nullopt, view));
    const auto compact = *CallVideoLayout::make(WindowMode::compact, view);
    EXPECT_EQ(compact.remoteView, QRectF(100, 50, 200, 200));
    EXPECT_EQ(compact.localContainer, QRectF(240, 178, 72, 72)); // centre x 276 = 200 + 76; bottoms meet
    EXPECT_EQ(compact.localCornerRadius, 36);
    EXPECT_FALSE(compact.localHidden);
    const auto expanded = *CallVideoLayout::make(WindowMode::expanded, view);
    EXPECT_EQ(expanded.remoteView, QRectF(0, 0, 400, 300));
    // A 16:9 picture held 12 from the right and bottom edges: x is 400 - 12 - 200 = 188.
    EXPECT_EQ(expanded.localContainer, QRectF(188, 300 - 12 - 112.5, 200, 112.5));
    EXPECT_EQ(expanded.localCornerRadius, 12);
    const auto external = *CallVideoLayout::make(WindowMode::external, view);
    EXPECT_EQ(external.remoteView, QRectF(0, 0, 400, 300));
    // The frame is still computed although the local picture is hidden in this mode.
    EXPECT_EQ(external.localContainer, QRectF(264, 214, 72, 72));
    EXPECT_TRUE(external.localHidden);
}

TEST(CallVideoLayout, MicrophoneBadge)
{
    const QSizeF view(400, 300);
    const QRectF remote(0, 0, 400, 300);
    // The badge is centred across the view, (400 - 76) / 2 = 162, and its bottom edge sits 10
    // above the view's.
    EXPECT_EQ(MicrophoneBadgeLayout::make(WindowMode::external, view, remote),
        (MicrophoneBadgeLayout { QRectF(162, 300 - 10 - 76, 76, 76), 40 }));
    EXPECT_EQ(MicrophoneBadgeLayout::make(WindowMode::expanded, view, remote),
        (MicrophoneBadgeLayout { QRectF(182, 300 - 110 - 36, 36, 36), 18 }));
    // Here the badge follows the remote picture, whose bottom is 50 + 200 = 250, not the view's
    // bottom at 300, so y is 204.
    EXPECT_EQ(MicrophoneBadgeLayout::make(WindowMode::compact, view, QRectF(100, 50, 200, 200)),
        (MicrophoneBadgeLayout { QRectF(182, 250 - 10 - 36, 36, 36), 18 }));
}

TEST(CallAudioFraming, TenMillisecondBlocksDelayAndSampleScale)
{
    EXPECT_EQ(CallAudioFraming::framesPer10ms(48000), 480u);
    EXPECT_EQ(CallAudioFraming::framesPer10ms(16000), 160u);
    EXPECT_EQ(CallAudioFraming::totalDelayMs(std::nullopt, std::nullopt), 0u);
    // The delays are in microseconds and are added before the fraction is dropped: 53,300 gives
    // 53, while cutting each one first would give 12 + 40 = 52.
    EXPECT_EQ(CallAudioFraming::totalDelayMs(12'400, 40'900), 53u);
    // Input beyond full scale is clamped rather than wrapped. The scale is 32768, so -1.0 reaches
    // the lowest value exactly, while the positive side stops at 32767.
    EXPECT_EQ(CallAudioFraming::toInt16(1.5f), 32767);
    EXPECT_EQ(CallAudioFraming::toInt16(-1.0f), -32768);
    EXPECT_EQ(CallAudioFraming::toInt16(0.5f), 16384);
    EXPECT_FLOAT_EQ(CallAudioFraming::toFloat(-16384), -0.5f);
}

TEST(RemoteAudioHook, IgnoresBlocksWhileIdleAndForwardsWholeBlocksAt16kHz)
{
    auto hook = std::make_shared<WebRTCAudioCustomProcessingDelegate>("Render PreProcessing");
    std::vector<float> block(480);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = float(16384 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    // A block that arrives before initialize is counted and dropped, so nothing stale is left in
    // the ring for the forwarder.
    hook->process(block.data(), block.size());
    EXPECT_EQ(hook->ignoredBlocks(), 1u);
    EXPECT_EQ(hook->ring().available(), 0u);

    std::vector<platform::PcmBuffer> delivered;
    // The callback writes to delivered by reference, so delivered is declared first and outlives
    // the forwarder.
    RemoteAudioForwarder forwarder(hook, [&](const platform::PcmBuffer& b) { delivered.push_back(b); });
    hook->initialize(48000, 1);
    EXPECT_EQ(hook->state(), WebRTCAudioCustomProcessingDelegate::State::Processing);
    for (int i = 0; i < 3; ++i)
        hook->process(block.data(), block.size());
    hook->process(block.data(), 240); // half a block waits for the rest
    forwarder.drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].format(), lipSyncAudioFormat());
    // Three blocks of 480 frames at 48 kHz are 30 ms, which is 480 frames at 16 kHz, delivered as
    // one buffer. The extra 240 frames are half a 10 ms block and stay in the ring.
    EXPECT_EQ(delivered[0].frameLength(), 480);
    EXPECT_EQ(hook->ring().available(), 240u);
    float peak = 0;
    for (float s : delivered[0].floatSamples())
        peak = std::max(peak, std::abs(s));
    EXPECT_NEAR(peak, 0.5f, 0.05f) << "the 16-bit scale becomes [-1, 1]";

    // After release the hook ignores blocks again. The count goes from 1 to 2, which also shows
    // that it survives initialize and that processed blocks did not add to it.
    hook->release();
    EXPECT_EQ(hook->sampleRate(), 0);
    hook->process(block.data(), block.size());
    EXPECT_EQ(hook->ignoredBlocks(), 2u);
}

struct Host : CallWindowHost {
    std::optional<QString> owner;
    std::vector<std::string> calls;
    std::vector<platform::PcmBuffer> audio;
    std::optional<QString> shownCompanionOwnerID() const override { return owner; }
    void applyRemoteAudioAvatarMode() override { calls.push_back("apply"); }
    void updateAvatarRenderingMode() override { calls.push_back("avatarMode"); }
    void setAvatarRegularRendering() override { calls.push_back("avatarRegular"); }
    void appendAvatarAudio(const platform::PcmBuffer& buffer) override { audio.push_back(buffer); }
};

// The setter stores the flag without logging it; the update logs the flag's value at that moment.
// A log entry of "icon" therefore proves that the flag was set before the update.
struct Output : CallVideoOutput {
    std::vector<std::string> calls;
    bool icon = false;
    void setDisplaysRemoteVideoDisabledIcon(bool displays) override { icon = displays; }
    void updateRemoteVideoDisabledIcon() override { calls.push_back(icon ? "icon" : "noIcon"); }
    void updateRemoteRenderingMode() override { calls.push_back("remoteMode"); }
    void stopRemoteDepthRendering() override { calls.push_back("stopDepth"); }
};

TEST(CallWindowWiring, RemoteCameraOffWithTheOwnerAnimatesTheAvatarElseShowsThePlaceholder)
{
    using S = WebRTCManager::MediaStatus::State;
    WebRTCManager manager(WebRTCManager::User { "me", "Me", std::nullopt });
    manager.calleeInfo = WebRTCManager::User { "owner-1", "Owner", std::nullopt };
    Host host;
    Output output;
    // The constructor registers the wiring as the manager's audio delegate. The wiring is declared
    // after the manager, host and output it works with, so it is destroyed before them.
    CallWindowWiring wiring(manager, host);
    wiring.output = &output;
    EXPECT_EQ(manager.remoteAudioPCMBufferDelegate.load(), &wiring);

    platform::PcmBuffer block(lipSyncAudioFormat(), 160);
    block.setFrameLength(160);
    wiring.webRTCManagerDidReceiveRemoteAudioBuffer(&manager, block);
    EXPECT_TRUE(host.audio.empty()) << "nothing while the flag is off";

    host.owner = "owner-1";
    // The shown companion's owner matches calleeInfo's id, so the camera going off turns the flag
    // on and audio starts to reach the host. No icon update is logged in this case.
    wiring.remoteVideoStateDidChange(S::off);
    EXPECT_TRUE(wiring.animatesAvatarWithRemoteAudio);
    EXPECT_EQ(output.calls, (std::vector<std::string> { "stopDepth" }));
    EXPECT_EQ(host.calls, (std::vector<std::string> { "avatarMode", "apply" }));
    wiring.webRTCManagerDidReceiveRemoteAudioBuffer(&manager, block);
    ASSERT_EQ(host.audio.size(), 1u);
    EXPECT_EQ(host.audio[0].frameLength(), 160);
    // Audio at another rate is brought to 16 kHz.
    platform::PcmBuffer at48(platform::PcmFormat { platform::SampleFormat::float32, 48000, 1, false }, 480);
    at48.setFrameLength(480);
    wiring.webRTCManagerDidReceiveRemoteAudioBuffer(&manager, at48);
    ASSERT_EQ(host.audio.size(), 2u);
    EXPECT_EQ(host.audio[1].format(), lipSyncAudioFormat());
    // 480 frames at 48 kHz last 10 ms, hence 160 at 16 kHz; the tolerance allows the rate
    // conversion to differ by a frame or two.
    EXPECT_NEAR(host.audio[1].frameLength(), 160, 2);

    host.calls.clear();
    output.calls.clear();
    wiring.remoteVideoStateDidChange(S::on);
    EXPECT_FALSE(wiring.animatesAvatarWithRemoteAudio);
    EXPECT_EQ(host.calls, (std::vector<std::string> { "apply", "avatarRegular" }));
    EXPECT_EQ(output.calls, (std::vector<std::string> { "noIcon", "remoteMode" }));

    // Someone who does not own the companion on show: the placeholder, the avatar stays still.
    host.owner = "someone-else";
    output.calls.clear();
    // An unknown camera state also leads to the placeholder, without the camera having been
    // reported off.
    wiring.remoteVideoStateDidChange(S::unknown);
    EXPECT_FALSE(wiring.animatesAvatarWithRemoteAudio);
    EXPECT_EQ(output.calls, (std::vector<std::string> { "icon" }));
}

} // namespace
} // namespace kalvo
