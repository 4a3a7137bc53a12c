// The capture-device input's session and the buffers it delivers.
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDevice.h"
#include "OrbiskCorvex/core/inputs/_ZVKCaptureSession.h"
#include "platform/core/SerialQueue.h"

#include <cstring>
#include <vector>

void ZVKBlendoraInputCaptureDevice::inputShouldStartPushingMedia()
{
    std::lock_guard monitor(m_cameraSyncObject);
    // Recorded before the pause check, so the wish to capture outlasts a pause and is there when a
    // queued build finishes.
    m_wantsCapture = true;
    if (m_paused)
        return;
    if (m_captureSession)
        startCaptureSession();
    else
        initCapture();
}

// Clearing the wish also covers a session still being built: buildCaptureSession finds it false
// and leaves the new session stopped.
void ZVKBlendoraInputCaptureDevice::inputShouldStopPushingMedia()
{
    std::lock_guard monitor(m_cameraSyncObject);
    m_wantsCapture = false;
    // Stopping never waits for the capture threads: one of them may be waiting for this caller.
    if (m_captureSession)
        stopCaptureSession();
}

void ZVKBlendoraInputCaptureDevice::teardown()
{
    releaseCapture();
}

void ZVKBlendoraInputCaptureDevice::initCapture()
{
    // A second start while a build is queued posts nothing; the queued build reads the state of
    // the moment it runs.
    if (m_captureSessionBuilding)
        return;
    m_captureSessionBuilding = true;
    // Opening devices takes a while: the session is built on the backend's queue, for an input
    // that is still there then.
    m_backend->post([weak = weakSelf()] {
        if (auto self = weak.lock())
            self->buildCaptureSession();
    });
}

void ZVKBlendoraInputCaptureDevice::buildCaptureSession()
{
    std::lock_guard monitor(m_cameraSyncObject);
    m_captureSessionBuilding = false;
    if (m_captureSession)
        return;
    // The session's callbacks hold the input weakly, since the input owns the session and a strong
    // reference would form a cycle. Queue and clock are captured on their own, so audio can be
    // stamped without locking the input.
    auto weak = weakSelf();
    auto queue = m_audioBuffersReceivingQueue;
    auto clock = m_clock;
    m_captureSession = std::make_unique<_ZVKCaptureSession>(
        m_backend,
        [weak](platform::PixelBufferRef frame, const std::string& cameraID) {
            if (auto self = weak.lock())
                self->captureOutputVideoFrame(std::move(frame), cameraID);
        },
        [weak, queue, clock](const float* frames, std::size_t count, const AudioStreamBasicDescription& format,
            const std::string& microphoneID) {
            // The sound server's thread: copied and stamped here, processed on the audio queue.
            if (!queue || count == 0)
                return;
            const auto micros
                = std::chrono::duration_cast<std::chrono::microseconds>(clock->now().time_since_epoch()).count();
            const std::size_t bytes = count * format.mBytesPerFrame;
            std::vector<float> silence;
            // Null frames stand for silence of the same length: 480 stereo frames become 960 zero
            // samples. The vector outlives the copy made below.
            if (!frames) {
                silence.assign(count * format.mChannelsPerFrame, 0.f);
                frames = silence.data();
            }
            auto sample = platform::SampleBuffer::createAudioCopying(
                format, frames, bytes, std::int64_t(count), platform::MediaTime::make(micros, 1000000));
            // The input is looked up again on the queue, so buffers still waiting when it goes
            // away are dropped.
            queue->post([weak, sample = std::move(sample), microphoneID] {
                if (auto self = weak.lock())
                    self->captureOutputAudioSample(sample, microphoneID);
            });
        });
    // Created before the microphone is attached and the session started, because
    // captureOutputAudioSample discards whatever arrives without a converter.
    if (handlesAudio()) {
        std::lock_guard lock(m_audioConverterLock);
        m_audioConverter = BDAudioConverter::create(m_outputAudioFormat);
    }
    // Devices may have been selected before there was a session; they are attached now.
    if (auto microphone = currentAudioInput())
        m_captureSession->setMicrophone(microphone->device());
    if (auto camera = currentCaptureDevice())
        m_captureSession->setCamera(camera->device());
    // Listeners may have gone while the session was being built.
    if (m_wantsCapture && !m_paused)
        startCaptureSession();
    m_deviceObservation = m_backend->addDeviceObserver([weak](const auto& device, bool connected) {
        if (auto self = weak.lock())
            self->onCaptureDeviceNotice(device, connected);
    });
    m_captureSessionInitializingCompleted = true;
}

void ZVKBlendoraInputCaptureDevice::startCaptureSession()
{
    // Callers already hold the monitor; it is recursive, so taking it again here doesn't block.
    std::lock_guard monitor(m_cameraSyncObject);
    if (!m_captureSession || m_captureSession->isRunning())
        return;
    // The session starts once the camera has its format; a camera somebody else holds locked
    // starts neither (the next start request tries again).
    if (handlesVideo()) {
        // Without a camera the condition is false and the session still starts, for instance with
        // a microphone alone.
        if (const auto camera = currentCaptureDevice(); camera && !applyPrefferedFormat(camera->device())) {
            updateActualVideoSize();
            return;
        }
    }
    m_captureSession->startRunning();
    if (handlesVideo())
        updateActualVideoSize();
}

void ZVKBlendoraInputCaptureDevice::stopCaptureSession()
{
    std::lock_guard monitor(m_cameraSyncObject);
    if (m_captureSession && m_captureSession->isRunning())
        m_captureSession->stopRunning();
    // Zero means no frame since the last start, which turns off the stall check in
    // captureOutputAudioSample. A kept old time would make the first audio after a long stop look
    // like a stalled camera.
    std::lock_guard lock(m_timesLock);
    m_lastVideoBufferTime = platform::MediaTime::zero();
}

void ZVKBlendoraInputCaptureDevice::flushCaptureSession()
{
    std::lock_guard monitor(m_cameraSyncObject);
    if (m_captureSession)
        m_captureSession->reopenCamera();
}

void ZVKBlendoraInputCaptureDevice::removeSessionCurrentInput(Kind kind)
{
    std::lock_guard monitor(m_cameraSyncObject);
    const auto current = kind == Kind::video ? currentVideoInput() : currentAudioInput();
    if (!m_captureSession || !current)
        return;
    // Only a selection that is really attached to the session is undone; otherwise the selection
    // and its handler stay as they are.
    const auto& attached = kind == Kind::video ? m_captureSession->camera() : m_captureSession->microphone();
    if (attached != current->device())
        return;
    if (kind == Kind::video)
        m_captureSession->setCamera(nullptr);
    else
        m_captureSession->setMicrophone(nullptr);
    Completion completion;
    {
        // The handler is moved out under the lock and called after it is released: m_devicesLock
        // isn't recursive, so a handler asking for the current device would otherwise block
        // itself.
        std::lock_guard lock(m_devicesLock);
        auto& pending = kind == Kind::video ? m_setCurrentVideoInputCompletion : m_setCurrentAudioInputCompletion;
        // Below 2 no buffer has arrived, so the handler is still owed an answer and gets false. At
        // 2 it is just cleared.
        if (current->state() < 2)
            completion = std::move(pending);
        pending = nullptr;
        current->setState(0);
        if (kind == Kind::video)
            m_currentVideoInput = nullptr;
        else
            m_currentAudioInput = nullptr;
    }
    if (completion)
        completion(false);
    if (kind == Kind::video) {
        std::lock_guard lock(m_devicesLock);
        m_currentCaptureDevice = nullptr;
    }
}

void ZVKBlendoraInputCaptureDevice::releaseCapture()
{
    std::lock_guard monitor(m_cameraSyncObject);
    m_deviceObservation.reset();
    m_captureSessionInitializingCompleted = false;
    if (!m_captureSession)
        return;
    m_captureSession->stopRunning();
    // Inputs are removed while the session still exists, since removeSessionCurrentInput does
    // nothing without one and pending handlers would go unanswered.
    if (handlesVideo())
        removeSessionCurrentInput(Kind::video);
    if (handlesAudio()) {
        removeSessionCurrentInput(Kind::audio);
        // Waits for a conversion in progress; audio still queued afterwards finds no converter and
        // is dropped.
        std::lock_guard lock(m_audioConverterLock);
        m_audioConverter.reset();
    }
    m_captureSession.reset();
    updateActualVideoSize();
}

// Buffers.

void ZVKBlendoraInputCaptureDevice::captureOutputVideoFrame(platform::PixelBufferRef frame, const std::string& cameraID)
{
    std::lock_guard processing(m_videoProcessingLock);
    // Read inside the processing lock, so stamps follow the order in which frames are processed
    // even when two camera threads overlap.
    const auto time = now();
    {
        std::lock_guard lock(m_timesLock);
        m_deviceTime = time;
    }
    // 4:2:2 frames become BGRA before the delay, which keeps BGRA frames only: converted later,
    // a delayed 4:2:2 camera would show nothing.
    if (frame->pixelFormat() == platform::PixelFormat::uyvy422) {
        const platform::Size size { double(frame->width()), double(frame->height()) };
        // The converter is kept while the size stays the same; a change from 1280x720 to 1920x1080
        // replaces it.
        if (!m_2vuyToBGRAConverter || m_2vuyToBGRAConverter->outputSize() != size)
            m_2vuyToBGRAConverter = ZVK2VUYToBGRAConverter::initWithOutputSize(size);
        frame = m_2vuyToBGRAConverter ? m_2vuyToBGRAConverter->retainedConvertedBuffer(frame.get()) : nullptr;
    }
    // Ends here for a failed conversion and for any other pixel format; the device time has moved
    // on all the same.
    if (!frame || frame->pixelFormat() != platform::kPixelFormat32BGRA)
        return;
    const auto sample = platform::SampleBuffer::createVideo(std::move(frame), time);
    PixelBufferRef delayed = m_videoDelayFilter.processVideoBuffer(sample.get());
    if (!delayed)
        return;
    {
        // Records when the newest frame arrived, not the time of the delayed frame that came out.
        std::lock_guard lock(m_timesLock);
        m_lastVideoBufferTime = time;
    }
    {
        // Stored before the push, so the current frame is already this one when listeners run, and
        // the lock is free by then.
        std::lock_guard lock(m_currentVideoFrameLock);
        m_currentVideoFrame = delayed;
    }
    pushPixelBuffer(delayed.get());
    promote(Kind::video, cameraID);
}

void ZVKBlendoraInputCaptureDevice::captureOutputAudioSample(
    const CMSampleBufferRef& sample, const std::string& microphoneID)
{
    {
        std::lock_guard lock(m_timesLock);
        // The stamp taken on arrival is used, so time spent waiting in the audio queue doesn't
        // count.
        m_deviceTime = sample->presentationTimeStamp();
    }
    const auto buffer = m_audioDelayFilter.processAudioBuffer(sample);
    if (!buffer)
        return;
    // Frames stopped while audio goes on: the camera is started over once, and again only after
    // a new frame.
    bool stalled = false;
    if (handlesVideo()) {
        std::lock_guard lock(m_timesLock);
        const auto sinceLastFrame = buffer->presentationTimestamp() - m_lastVideoBufferTime;
        // With the last frame at 10.0 s, audio at 10.9 s changes nothing and audio at 11.0 s
        // restarts the camera. Zeroing the time then keeps the following buffers from restarting
        // it again.
        if (m_lastVideoBufferTime > platform::MediaTime::zero() && sinceLastFrame.isNumeric()
            && sinceLastFrame.seconds() >= 1) {
            m_lastVideoBufferTime = platform::MediaTime::zero();
            stalled = true;
        }
    }
    // Called after m_timesLock is released: flushCaptureSession takes the camera monitor, and
    // stopCaptureSession takes the two in the order monitor, then times. Nesting them the other
    // way round could deadlock.
    if (stalled)
        flushCaptureSession();
    BDAudioBuffer::Ref converted;
    {
        std::lock_guard lock(m_audioConverterLock);
        if (!m_audioConverter)
            return;
        converted = m_audioConverter->convertBufferToOutputFormat(buffer);
    }
    if (!converted)
        return;
    // Both pushes run outside the converter lock, so a listener may call teardown, which takes
    // that lock itself.
    if (m_bufferAudioSource)
        m_bufferAudioSource->pushBuffer(converted.get());
    pushAudioBuffer(converted.get());
    // Reached only by audio that passed the delay and the conversion, so a dropped buffer doesn't
    // promote the microphone.
    promote(Kind::audio, microphoneID);
}
