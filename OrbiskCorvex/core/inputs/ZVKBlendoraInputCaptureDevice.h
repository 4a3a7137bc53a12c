#pragma once

#include "Blendora/BDAudioConverter.h"
#include "Blendora/BDBufferAudioSource.h"
#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/filters/ZVKVideoBuffersDelayFilter.h"
#include "OrbiskCorvex/core/inputs/ZVK2VUYToBGRAConverter.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioBuffersDelayFilter.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputBuiltInCameraDevice.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDeviceInfo.h"
#include "OrbiskCorvex/core/inputs/ZVKCaptureDeviceBackend.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "platform/core/TickClock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class SerialQueue;
}
class _ZVKCaptureSession;

// The mixer input of a camera, a microphone or both, through the process's capture-device backend.
// Frames leave it as BGRA (4:2:2 cameras are converted), pushed to the video listeners and kept as
// the current frame; audio leaves it in the output format, pushed to the audio listeners and
// written into a ring the mixer pulls. Both can be held back by a delay. It keeps the lists of
// cameras and microphones, the defaults and the selected device of each kind, follows devices
// coming and going, and chooses the camera's format for the preferred size and rate.
//
// Video is handled when the preferred rate is above 0, audio when the output format's sample rate
// is. Nothing is captured before the first listener. Frames arrive on the camera's thread, audio on
// the input's audio queue; the capture threads hold the input weakly, and stopping never waits for
// them (the backend's queue lets them end), so a listener may stop or drop the input from inside
// its callback. Times come from the injected clock.
class ZVK_EXPORT ZVKBlendoraInputCaptureDevice : public ZVKBlendoraInput {
public:
    using InfoRef = std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>;
    using Completion = std::function<void(bool)>;

    static std::shared_ptr<ZVKBlendoraInputCaptureDevice> initWithPrefferedVideoSize(platform::Size size);
    static std::shared_ptr<ZVKBlendoraInputCaptureDevice> initWithPrefferedVideoSize(
        platform::Size size, double prefferedFrameRate);
    static std::shared_ptr<ZVKBlendoraInputCaptureDevice> initWithOutputAudioFormat(
        const AudioStreamBasicDescription& outputAudioFormat);
    static std::shared_ptr<ZVKBlendoraInputCaptureDevice> initWithPrefferedVideoSize(
        platform::Size size, const AudioStreamBasicDescription& outputAudioFormat);
    // No clock means the steady clock.
    static std::shared_ptr<ZVKBlendoraInputCaptureDevice> initWithPrefferedVideoSize(platform::Size size,
        double prefferedFrameRate, const AudioStreamBasicDescription& outputAudioFormat,
        std::shared_ptr<platform::TickClock> clock = nullptr);
    ~ZVKBlendoraInputCaptureDevice() override;

    // 0 not determined, 1 restricted, 2 denied, 3 authorised.
    static std::int64_t cameraAuthorizationStatus();
    static std::int64_t microphoneAuthorizationStatus();
    static void requestAccessForCameraWithCompletionHandler(const Completion& handler);
    static void requestAccessForMicrophoneWithCompletionHandler(const Completion& handler);

    // Observable as "availableVideoInputs", "availableAudioInputs", "defaultVideoInput",
    // "defaultAudioInput"; "currentCaptureDevice" is announced on every camera change.
    std::vector<InfoRef> availableVideoInputs() const;
    std::vector<InfoRef> availableAudioInputs() const;
    InfoRef defaultVideoInput() const;
    InfoRef defaultAudioInput() const;
    InfoRef currentVideoInput() const;
    InfoRef currentAudioInput() const;
    std::shared_ptr<ZVKBlendoraInputBuiltInCameraDevice> currentCaptureDevice() const;
    // The handler answers true once the device's first buffer arrived (at once when it already did
    // or a null device deselected the current one), false when the device cannot be selected or
    // goes away before its first buffer; a newer selection drops it unanswered.
    void setCurrentVideoInput(const InfoRef& input, Completion handler = nullptr);
    void setCurrentAudioInput(const InfoRef& input, Completion handler = nullptr);

    platform::Size prefferedVideoSize() const { return m_prefferedVideoSize; }
    double prefferedFrameRate() const { return m_prefferedFrameRate; }
    const AudioStreamBasicDescription& outputAudioFormat() const { return m_outputAudioFormat; }
    // The selected camera's active format after the last format change; zero without a camera.
    platform::Size actualVideoSize() const;
    // The time of the latest buffer of either kind.
    platform::MediaTime deviceTime() const;
    bool mirrored() const { return m_mirrored.load(); }
    void setMirrored(bool mirrored) { m_mirrored.store(mirrored); }
    bool paused() const;
    void setPaused(bool paused);
    // Seconds both frames and audio are held back.
    float delay() const { return m_videoDelayFilter.delay(); }
    void setDelay(float delay);
    // Ends the capture session; devices are selected again before a later start.
    void teardown();

    bool containsVideo() const override;
    bool containsAudio() const override;
    bool canPushVideo() const override { return containsVideo(); }
    bool canPushAudio() const override { return containsAudio(); }
    std::shared_ptr<BDPullAudioSource> audioSource() const override { return m_bufferAudioSource; }
    BDAudioLevelMeter* audioLevelMeter() const override;
    PixelBufferRef retainedVideoFrame() override;
    platform::MediaTime videoFrameTime() const override { return deviceTime(); }
    bool videoIsMirrored() const override { return mirrored(); }
    std::uint32_t videoPixelFormat() const override { return platform::kPixelFormat32BGRA; }
    std::optional<std::string> name() const override { return "Capture Device"; }

    // The widest format from 960 to the preferred width with the preferred aspect ratio whose rates
    // reach the preferred rate (within 1), then the widest aspect, then the highest rate; and the
    // frame duration to run it at (invalid when no range yields one). No index: keep the current
    // format.
    struct FormatChoice {
        std::optional<std::size_t> index;
        platform::MediaTime minFrameDuration;
    };
    static FormatChoice selectPrefferedActiveFormat(
        const std::vector<ZVKCaptureDeviceFormat>& formats, platform::Size prefferedSize, double prefferedFrameRate);

protected:
    ZVKBlendoraInputCaptureDevice(platform::Size size, double rate, const AudioStreamBasicDescription& format,
        std::shared_ptr<platform::TickClock> clock);
    void initialize() override;
    void inputShouldStartPushingMedia() override;
    void inputShouldStopPushingMedia() override;

private:
    friend class ZVKBlendoraInput;
    enum class Kind { video, audio };

    bool handlesVideo() const { return m_prefferedFrameRate > 0; }
    bool handlesAudio() const { return m_outputAudioFormat.mSampleRate > 0; }
    platform::MediaTime now() const;
    std::weak_ptr<ZVKBlendoraInputCaptureDevice> weakSelf();

    // The camera monitor is held by every operation below that touches the session.
    void initCapture();
    void buildCaptureSession();
    void startCaptureSession();
    void stopCaptureSession();
    void flushCaptureSession();
    void releaseCapture();
    // Chooses and sets the camera's format (when one qualifies and has a rate); false when the
    // camera is locked by somebody else. `changed`: the format or the rate changed.
    bool applyPrefferedFormat(const std::shared_ptr<ZVKCaptureDevice>& camera, bool* changed = nullptr);
    void updateCurrentVideoDeviceActiveFormat();
    void updateActualVideoSize();
    void removeSessionCurrentInput(Kind kind);

    void refreshAvailableInputs(Kind kind);
    void refreshDefaultInput(Kind kind);
    void onCaptureDeviceNotice(const std::shared_ptr<ZVKCaptureDevice>& device, bool connected);
    void promote(Kind kind, const std::string& deviceID);

    // Capture threads.
    void captureOutputVideoFrame(platform::PixelBufferRef frame, const std::string& cameraID);
    void captureOutputAudioSample(const CMSampleBufferRef& sample, const std::string& microphoneID);

    const platform::Size m_prefferedVideoSize;
    const double m_prefferedFrameRate;
    const AudioStreamBasicDescription m_outputAudioFormat;
    const std::shared_ptr<platform::TickClock> m_clock;
    const std::shared_ptr<ZVKCaptureDeviceBackend> m_backend;

    // The camera monitor: session building, start, stop, flush, device selection, hot-plug, release.
    mutable std::recursive_mutex m_cameraSyncObject;
    std::unique_ptr<_ZVKCaptureSession> m_captureSession;
    bool m_captureSessionInitializingCompleted = false;
    bool m_captureSessionBuilding = false;
    bool m_paused = false;
    // Somebody listens (the start hook ran and the stop hook not since).
    bool m_wantsCapture = false;
    ZVKCaptureDeviceBackend::ObserverToken m_deviceObservation;
    ZVKCaptureDeviceBackend::ObserverToken m_defaultAudioInputObservation;

    // Devices, selections and pending completions (a leaf: nothing is called while it is held).
    mutable std::mutex m_devicesLock;
    std::vector<InfoRef> m_videoInputs;
    std::vector<InfoRef> m_audioInputs;
    InfoRef m_defaultVideoInput;
    InfoRef m_defaultAudioInput;
    InfoRef m_currentVideoInput;
    InfoRef m_currentAudioInput;
    std::shared_ptr<ZVKBlendoraInputBuiltInCameraDevice> m_currentCaptureDevice;
    Completion m_setCurrentVideoInputCompletion;
    Completion m_setCurrentAudioInputCompletion;
    platform::Size m_actualVideoSize;

    std::atomic<bool> m_mirrored { false };
    mutable std::mutex m_timesLock;
    platform::MediaTime m_deviceTime = platform::MediaTime::zero();
    platform::MediaTime m_lastVideoBufferTime = platform::MediaTime::zero();

    // Frames are processed one at a time, also while a restarted camera's old thread finishes.
    std::mutex m_videoProcessingLock;
    std::unique_ptr<ZVK2VUYToBGRAConverter> m_2vuyToBGRAConverter;
    ZVKVideoBuffersDelayFilter m_videoDelayFilter;
    mutable std::mutex m_currentVideoFrameLock;
    PixelBufferRef m_currentVideoFrame;

    std::shared_ptr<platform::SerialQueue> m_audioBuffersReceivingQueue;
    ZVKAudioBuffersDelayFilter m_audioDelayFilter;
    std::mutex m_audioConverterLock;
    std::unique_ptr<BDAudioConverter> m_audioConverter;
    std::shared_ptr<BDBufferAudioSource> m_bufferAudioSource;
};
