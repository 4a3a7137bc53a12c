/*
 * Supplies silence in two ways: a pull source made on first request, and a thread that pushes
 * muted buffers while pushing is on. Turning pushing on starts the thread with a weak reference to
 * the input and a shared control block. Turning it off, or destroying the input, cancels through
 * that block and waits for the thread to end, unless the caller is that thread.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraSilenceInput.h"

#include <algorithm>
#include <chrono>

#include <pthread.h>

// Shared by the input and its thread, so the thread can still read the cancel flag after the input
// is gone.
struct ZVKSilenceThreadControl {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
};

std::shared_ptr<ZVKBlendoraSilenceInput> ZVKBlendoraSilenceInput::initWithAudioFormat(
    const AudioStreamBasicDescription& format, bool pushAudio, std::uint64_t callbacksPerSecond)
{
    if (callbacksPerSecond == 0)
        return nullptr;
    auto input = makeInput<ZVKBlendoraSilenceInput>(format, callbacksPerSecond);
    input->dispatchStateChange(2);
    // Comes after makeInput, because the thread takes weak_from_this, which needs an existing
    // shared owner.
    input->setPushAudio(pushAudio);
    return input;
}

ZVKBlendoraSilenceInput::ZVKBlendoraSilenceInput(
    const AudioStreamBasicDescription& format, std::uint64_t callbacksPerSecond)
    : m_audioFormat(format)
    , m_callbacksPerSecond(callbacksPerSecond)
{
}

ZVKBlendoraSilenceInput::~ZVKBlendoraSilenceInput()
{
    stopPushAudioThreadIfNeeded();
}

std::shared_ptr<BDPullAudioSource> ZVKBlendoraSilenceInput::audioSource() const
{
    std::lock_guard lock(m_sourceLock);
    if (!silenceAudioSource)
        silenceAudioSource = BDSilenceAudioSource::create(m_audioFormat);
    return silenceAudioSource;
}

void ZVKBlendoraSilenceInput::setPushAudio(bool pushAudio)
{
    // The exchange lets just the call that changes the value start or stop the thread.
    if (m_pushAudio.exchange(pushAudio) == pushAudio)
        return;
    if (pushAudio)
        startPushAudioThread();
    else
        stopPushAudioThreadIfNeeded();
}

void ZVKBlendoraSilenceInput::setCallbacksPerSecond(std::uint64_t callbacksPerSecond)
{
    if (callbacksPerSecond > 0)
        m_callbacksPerSecond.store(callbacksPerSecond);
}

void ZVKBlendoraSilenceInput::startPushAudioThread()
{
    std::lock_guard lock(m_threadLock);
    if (m_threadControl)
        return;
    m_threadControl = std::make_shared<ZVKSilenceThreadControl>();
    pushAudioThread
        = std::thread(&ZVKBlendoraSilenceInput::generateAndPushSilenceBuffers, weak_from_this(), m_threadControl);
}

void ZVKBlendoraSilenceInput::stopPushAudioThreadIfNeeded()
{
    std::thread thread;
    {
        std::lock_guard lock(m_threadLock);
        if (!m_threadControl)
            return;
        {
            std::lock_guard controlLock(m_threadControl->lock);
            // Set under the control's lock, so the thread cannot miss the wake between testing the
            // flag and going to sleep.
            m_threadControl->cancelled = true;
        }
        m_threadControl->wake.notify_all();
        m_threadControl = nullptr;
        // Taken out so the join happens without m_threadLock, which a listener on the push thread
        // may need to stop pushing itself.
        thread = std::move(pushAudioThread);
    }
    // The last owner may let go on the thread itself: it then ends on its own.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else if (thread.joinable())
        thread.join();
}

void ZVKBlendoraSilenceInput::generateAndPushSilenceBuffers(
    std::weak_ptr<ZVKBlendoraInput> weakInput, std::shared_ptr<ZVKSilenceThreadControl> control)
{
    pthread_setname_np(pthread_self(), "SilenceInput push");
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> lastProcessedTime;
    platform::MediaTime duration = platform::MediaTime::zero();
    for (;;) {
        const auto t0 = Clock::now();
        std::uint64_t callbacksPerSecond = kDefaultCallbacksPerSecond;
        {
            // Held for one push and released before the pause, so the input can be destroyed while
            // the thread sleeps.
            auto base = weakInput.lock();
            if (!base)
                return;
            auto* input = static_cast<ZVKBlendoraSilenceInput*>(base.get());
            callbacksPerSecond = input->callbacksPerSecond();
            const double elapsed
                = lastProcessedTime ? std::chrono::duration<double>(t0 - *lastProcessedTime).count() : 0.0;
            // At 48000 Hz, 0.02 s gives 960 samples; the first pass has no earlier time and gives
            // 0.
            const auto samples = std::uint64_t(std::max(elapsed, 0.0) * input->m_audioFormat.mSampleRate);
            if (auto buffer = BDAudioBuffer::create(input->m_audioFormat, samples)) {
                duration = duration + platform::MediaTime::fromSeconds(elapsed, 1000000);
                buffer->setPresentationTimestamp(duration);
                buffer->mute();
                input->pushAudioBuffer(buffer.get());
            }
        }
        const auto t1 = Clock::now();
        lastProcessedTime = t1;
        const auto pass = std::chrono::duration<double>(1.0 / double(callbacksPerSecond)) - (t1 - t0);
        // At 50 callbacks a second a pass is 20 ms, so 4 ms of work leaves a 16 ms pause. At 200
        // the pass is 5 ms and the 10 ms minimum applies.
        const auto pause = std::max<std::chrono::duration<double>>(pass, std::chrono::milliseconds(10));
        std::unique_lock lock(control->lock);
        control->wake.wait_for(lock, pause, [&] { return control->cancelled; });
        if (control->cancelled)
            return;
    }
}
