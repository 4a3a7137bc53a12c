/*
 * Sets up, starts, pauses and reconfigures a mixer of several inputs, which listens to one master
 * input for video and one for audio while it is started. Changes to the picture side run
 * synchronously on the driver's video queue, and two delay filters pass sound on to the playback
 * output and the data consumer. m_audioProcessingLock guards the masters, input lists and output
 * size, m_outputLock the finished picture and the filter. Masters and active inputs have to be set
 * before start.
 */
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"

#include "Blendora/BDAudioBufferBackingMemoryCache.h"

#include <algorithm>
#include <thread>

ZVKBlendora::ZVKBlendora(platform::Size size, const AudioStreamBasicDescription& format)
    : m_audioFormat(format)
    , m_outputVideoSize(size)
{
}

// Creation takes two steps because initialize uses weak_from_this, which is empty until a
// shared_ptr owns the mixer. Returns null without a driver or when initialize fails; the
// destructor then clears up the half-built mixer.
std::shared_ptr<ZVKBlendora> ZVKBlendora::initWithOutputVideoSize(
    platform::Size outputVideoSize, const AudioStreamBasicDescription& outputAudioFormat)
{
    if (!ZVKMetalDriver::sharedDriver())
        return nullptr;
    std::shared_ptr<ZVKBlendora> mixer(new ZVKBlendora(outputVideoSize, outputAudioFormat));
    if (!mixer->initialize())
        return nullptr;
    return mixer;
}

bool ZVKBlendora::initialize()
{
    m_driver = ZVKMetalDriver::sharedDriver();
    rebuildPixelBufferAttributes();
    // Made before the first step that can fail: the destructor uses this queue without a null
    // check and also runs after a failed initialize. The cache usage started next is matched by
    // the stop there.
    m_audioStreamProcessingQueue
        = std::make_unique<platform::SerialQueue>("com.orbisk.corvex.blendora.audioprocessingqueue");
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();

    // The filters belong to the mixer, so a strong reference in their blocks would be a cycle that
    // keeps it alive. Locking the weak one holds the mixer for one hand-over at a time.
    std::weak_ptr<ZVKBlendora> weak = weak_from_this();
    m_playbackAudioBuffersStreamDelayFilter = ZVKStreamDelayFilter<BDAudioBuffer::Ref>::newWithTransmitBlock(
        [weak](const std::vector<BDAudioBuffer::Ref>& buffers) {
            auto self = weak.lock();
            if (!self || !self->m_audioOutput)
                return;
            for (const auto& buffer : buffers)
                self->m_audioOutput->pushOutputBuffer(buffer);
        });
    m_writeAudioBuffersStreamDelayFilter = ZVKStreamDelayFilter<BDAudioBuffer::Ref>::newWithTransmitBlock(
        [weak](const std::vector<BDAudioBuffer::Ref>& buffers) {
            auto self = weak.lock();
            if (!self)
                return;
            for (const auto& buffer : buffers) {
                if (auto consumer = self->dataConsumer())
                    consumer->blendoraDataConsumerAudioBufferAvailable(self.get(), buffer.get());
            }
        });
    m_audioOutput = BDOutput::create(m_audioFormat);
    m_audioMixer = BDAudioMixer::create(m_audioFormat);
    if (!m_audioMixer)
        return false;
    // Ten milliseconds of samples, cut to a whole number: 480 at 48000 Hz, 441 at 44100 Hz, 220 at
    // 22050 Hz.
    m_maxAudioSamplesNumberToProcessAtOnce = std::int32_t(m_audioFormat.mSampleRate * 0.01);

    bool configured = false;
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        m_coreVideoTexturesCache = ZVKMetalTextureCache::create();
        m_videoComposer = _ZVKBlendoraVideoComposer::create();
        if (!m_coreVideoTexturesCache || !m_videoComposer)
            return;
        m_videoComposer->configureWithOutputVideoSize(
            m_outputVideoSize, m_pixelBufferAttributes, m_coreVideoTexturesCache);
        // Enters the video queue again from inside it, so the synchronous call has to run nested
        // work in place. It comes after the cache and the attributes are made, as the filter is
        // configured with both.
        setPostprocessingFilter(ZVKBlendoraPostprocessingFilter::create());
        configured = true;
    });
    return configured;
}

ZVKBlendora::~ZVKBlendora()
{
    // The removeListener helpers cannot be used here: they call shared_from_this, which throws
    // once the last owner is gone.
    m_started = false;
    // The inputs re-evaluate their listeners: this mixer's entries are already dead.
    if (m_masterAudioInput && m_listeningMasterAudioInput)
        m_masterAudioInput->removeAudioListener(nullptr);
    if (m_masterVideoInput && m_listeningMasterVideoInput)
        m_masterVideoInput->removeVideoListener(nullptr);
    {
        std::lock_guard lock(m_consumerLock);
        m_dataConsumer.reset();
    }
    // Work already queued for this mixer runs out before its members go. When the last owner
    // lets go on the audio queue itself (a hand-over holding the mixer), the queue is joined
    // from another thread once this task has ended.
    if (m_audioStreamProcessingQueue->isCurrent())
        std::thread([queue = std::move(m_audioStreamProcessingQueue)]() mutable { queue.reset(); }).detach();
    else
        m_audioStreamProcessingQueue.reset();
    {
        // The lock order is m_audioProcessingLock, then m_outputLock, as in setOutputVideoSize;
        // nesting them the other way round could deadlock.
        std::lock_guard lock(m_audioProcessingLock);
        std::lock_guard outputLock(m_outputLock);
        m_outputPixelBuffer = nullptr;
        m_outputTexture = nullptr;
        m_audioMixer.reset();
        if (m_audioOutput)
            m_audioOutput->setOutputEnabled(false);
        m_audioOutput.reset();
    }
    if (m_driver) {
        // GL objects go on the video queue.
        auto composer = std::move(m_videoComposer);
        auto filter = std::move(m_postprocessingFilter);
        auto cache = std::move(m_coreVideoTexturesCache);
        m_driver->performCleanup([composer, filter, cache] {});
    }
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
}

// Has to run after a change of m_outputVideoSize and before the composer or filter is configured,
// as both take these attributes. Sizes are cut to whole pixels, 1279.5 becoming 1279.
void ZVKBlendora::rebuildPixelBufferAttributes()
{
    ZVKPixelBufferAttributes attributes;
    attributes.ioSurfaceProperties = true;
    attributes.setPixelBufferWidth(std::uint64_t(m_outputVideoSize.width), std::uint64_t(m_outputVideoSize.height));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    m_pixelBufferAttributes = attributes;
}

// Start, pause and the frame lock.

bool ZVKBlendora::start()
{
    if (m_started)
        return true;
    {
        // Both masters and at least one active input of each kind are needed; when one is missing,
        // false is returned before anything has changed. The setters keep to this afterwards by
        // refusing a null master or an empty list while started.
        std::lock_guard lock(m_audioProcessingLock);
        if (!m_masterAudioInput || !m_masterVideoInput || m_activeVideoInputs.empty()
            || m_activeAudioStreamInputs.empty())
            return false;
    }
    if (m_audioOutput) {
        m_audioOutput->flush();
        m_audioOutput->setOutputEnabled(true);
    }
    m_audioStreamProcessingQueue->runSync([&] {
        m_playbackAudioBuffersStreamDelayFilter->clear();
        m_writeAudioBuffersStreamDelayFilter->clear();
    });
    // Set before the listeners are added, because the helpers do nothing while m_started is false.
    m_started = true;
    addListenerToMasterAudioInputIfNeeded();
    addListenerToMasterVideoInputIfNeeded();
    return true;
}

void ZVKBlendora::pause()
{
    if (!m_started)
        return;
    if (m_audioOutput) {
        m_audioOutput->setOutputEnabled(false);
        m_audioOutput->flush();
    }
    m_started = false;
    // m_locked is changed on the video queue, as in lock and unlockAndForceRefresh. Without this
    // step a lock taken before the pause would still hold at the next start.
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] { m_locked = false; });
    // Let a composition or mixing step in progress finish.
    m_driver->runSynchronouslyOnVideoProcessingQueue([] {});
    m_audioStreamProcessingQueue->runSync([] {});
    removeListenerFromMasterAudioInput();
    removeListenerFromMasterVideoInput();
}

void ZVKBlendora::lock()
{
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        if (m_started)
            m_locked = true;
    });
}

void ZVKBlendora::unlockAndForceRefresh()
{
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        if (!m_locked || !m_started)
            return;
        // Unlocked first and composed in the same queue turn, so the refresh comes before other
        // work waiting on the video queue.
        m_locked = false;
        composeVideoFrameIfRequired();
    });
}

bool ZVKBlendora::applicationIsActive() const
{
    std::lock_guard lock(m_applicationStateLock);
    return m_applicationIsActive;
}

// Masters.

std::shared_ptr<ZVKBlendoraInput> ZVKBlendora::masterVideoInput() const
{
    std::lock_guard lock(m_audioProcessingLock);
    return m_masterVideoInput;
}

std::shared_ptr<ZVKBlendoraInput> ZVKBlendora::masterAudioInput() const
{
    std::lock_guard lock(m_audioProcessingLock);
    return m_masterAudioInput;
}

void ZVKBlendora::setMasterVideoInput(const std::shared_ptr<ZVKBlendoraInput>& input)
{
    if (input == masterVideoInput())
        return;
    // A new master has to contain video and be able to push it. Null is taken only while stopped:
    // with the mixer started it returns here and the old master stays.
    if (input ? !(input->containsVideo() && input->canPushVideo()) : m_started.load())
        return;
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        // The helpers work on the current master, so the listener leaves the old one before the
        // store and joins the new one after it. Removing it after the store would address the
        // wrong input.
        removeListenerFromMasterVideoInput();
        {
            std::lock_guard lock(m_audioProcessingLock);
            m_masterVideoInput = input;
        }
        addListenerToMasterVideoInputIfNeeded();
    });
}

void ZVKBlendora::setMasterAudioInput(const std::shared_ptr<ZVKBlendoraInput>& input)
{
    if (input == masterAudioInput())
        return;
    if (input ? !(input->containsAudio() && input->canPushAudio()) : m_started.load())
        return;
    // Registering may start the input, whose first buffer waits on the audio queue, whose
    // mixing step takes the audio lock: so the lock covers the store only.
    removeListenerFromMasterAudioInput();
    {
        std::lock_guard lock(m_audioProcessingLock);
        m_masterAudioInput = input;
    }
    addListenerToMasterAudioInputIfNeeded();
}

void ZVKBlendora::addListenerToMasterVideoInputIfNeeded()
{
    auto master = masterVideoInput();
    // The exchange comes last in the test, so the flag is set only when a listener is about to be
    // added, and two callers at once add one, not two.
    if (!m_started || !master || m_listeningMasterVideoInput.exchange(true))
        return;
    master->addVideoListener(shared_from_this());
}

void ZVKBlendora::addListenerToMasterAudioInputIfNeeded()
{
    auto master = masterAudioInput();
    if (!m_started || !master || m_listeningMasterAudioInput.exchange(true))
        return;
    master->addAudioListener(shared_from_this());
}

void ZVKBlendora::removeListenerFromMasterVideoInput()
{
    auto master = masterVideoInput();
    if (!master || !m_listeningMasterVideoInput.exchange(false))
        return;
    master->removeVideoListener(shared_from_this());
}

void ZVKBlendora::removeListenerFromMasterAudioInput()
{
    auto master = masterAudioInput();
    if (!master || !m_listeningMasterAudioInput.exchange(false))
        return;
    master->removeAudioListener(shared_from_this());
}

// Input lists.

ZVKBlendora::InputList ZVKBlendora::activeVideoInputs() const
{
    std::lock_guard lock(m_audioProcessingLock);
    return m_activeVideoInputs;
}

ZVKBlendora::InputList ZVKBlendora::activeAudioStreamInputs() const
{
    std::lock_guard lock(m_audioProcessingLock);
    return m_activeAudioStreamInputs;
}

void ZVKBlendora::setActiveVideoInputs(const InputList& inputs)
{
    if (inputs.empty() && m_started)
        return;
    // One null input or one without video rejects the whole list. An empty list passes this test,
    // which is how the inputs are cleared while stopped.
    if (!std::all_of(inputs.begin(), inputs.end(), [](const auto& input) { return input && input->containsVideo(); }))
        return;
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        {
            std::lock_guard lock(m_audioProcessingLock);
            m_activeVideoInputs = inputs;
        }
        notifyRenderingParametersChanged();
    });
}

void ZVKBlendora::setActiveAudioStreamInputs(const InputList& inputs)
{
    if (inputs.empty() && m_started)
        return;
    // Held over the whole exchange of sources, so a mixing step, which takes this lock, sees the
    // old set or the new one and no mixture.
    std::lock_guard lock(m_audioProcessingLock);
    for (const auto& source : m_audioMixer->pullAudioSources())
        m_audioMixer->removePullAudioSource(source.get());
    m_activeAudioStreamInputs = inputs;
    m_mixedAudioInputs.clear();
    for (const auto& input : inputs) {
        // Inputs that are null or have no source stay in the active list but are not mixed: of
        // three inputs where one has no source, m_activeAudioStreamInputs gets 3 entries and
        // m_mixedAudioInputs 2, in the same order.
        auto source = input ? input->audioSource() : nullptr;
        if (!source)
            continue;
        m_audioMixer->addPullAudioSource(source);
        m_mixedAudioInputs.push_back(input);
    }
}

void ZVKBlendora::addActiveInput(const std::shared_ptr<ZVKBlendoraInput>& input)
{
    if (!input)
        return;
    if (input->containsVideo()) {
        auto inputs = activeVideoInputs();
        inputs.push_back(input);
        setActiveVideoInputs(inputs);
    }
    addAudioInput(input);
}

void ZVKBlendora::addAudioInput(const std::shared_ptr<ZVKBlendoraInput>& input)
{
    if (!input || !input->containsAudio())
        return;
    auto inputs = activeAudioStreamInputs();
    inputs.push_back(input);
    setActiveAudioStreamInputs(inputs);
}

void ZVKBlendora::removeAudioInput(const std::shared_ptr<ZVKBlendoraInput>& input)
{
    if (!input || !input->containsAudio())
        return;
    auto inputs = activeAudioStreamInputs();
    auto found = std::find(inputs.begin(), inputs.end(), input);
    if (found == inputs.end())
        return;
    inputs.erase(found);
    // The last audio input cannot be removed while started: a list of one becomes empty here, and
    // the setter ignores an empty list then.
    setActiveAudioStreamInputs(inputs);
}

void ZVKBlendora::removeActiveInput(const std::shared_ptr<ZVKBlendoraInput>& input)
{
    if (!input)
        return;
    auto audio = activeAudioStreamInputs();
    if (auto found = std::find(audio.begin(), audio.end(), input); found != audio.end()) {
        audio.erase(found);
        setActiveAudioStreamInputs(audio);
    }
    auto video = activeVideoInputs();
    if (auto found = std::find(video.begin(), video.end(), input); found != video.end()) {
        video.erase(found);
        setActiveVideoInputs(video);
    }
}

// Output size, filter and consumer.

platform::Size ZVKBlendora::outputVideoSize() const
{
    std::lock_guard lock(m_audioProcessingLock);
    return m_outputVideoSize;
}

void ZVKBlendora::setOutputVideoSize(platform::Size size)
{
    if (size == outputVideoSize())
        return;
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        // Both change notices stand outside the lock, so an observer can call outputVideoSize from
        // either. An unchanged size has already returned above without a notice.
        willChangeValueForKey("outputVideoSize");
        {
            std::lock_guard lock(m_audioProcessingLock);
            m_outputVideoSize = size;
            rebuildPixelBufferAttributes();
            m_videoComposer->configureWithOutputVideoSize(size, m_pixelBufferAttributes, m_coreVideoTexturesCache);
            if (auto filter = postprocessingFilter())
                filter->configureWithOutputImageSize(size, m_pixelBufferAttributes, m_coreVideoTexturesCache);
        }
        didChangeValueForKey("outputVideoSize");
    });
}

std::shared_ptr<ZVKBlendoraPostprocessingFilter> ZVKBlendora::postprocessingFilter() const
{
    std::lock_guard lock(m_outputLock);
    return m_postprocessingFilter;
}

void ZVKBlendora::setPostprocessingFilter(std::shared_ptr<ZVKBlendoraPostprocessingFilter> filter)
{
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        if (filter == postprocessingFilter())
            return;
        {
            // Stored under m_outputLock but configured under m_audioProcessingLock, which guards
            // the size and attributes. The two are taken one after the other, not nested, so the
            // lock order is kept.
            std::lock_guard lock(m_outputLock);
            m_postprocessingFilter = filter;
        }
        if (filter) {
            std::lock_guard lock(m_audioProcessingLock);
            filter->configureWithOutputImageSize(m_outputVideoSize, m_pixelBufferAttributes, m_coreVideoTexturesCache);
        }
        notifyRenderingParametersChanged();
    });
}

std::shared_ptr<ZVKBlendoraDataConsumer> ZVKBlendora::dataConsumer() const
{
    std::lock_guard lock(m_consumerLock);
    return m_dataConsumer.lock();
}

void ZVKBlendora::setDataConsumer(std::weak_ptr<ZVKBlendoraDataConsumer> consumer)
{
    std::lock_guard lock(m_consumerLock);
    m_dataConsumer = std::move(consumer);
}

void ZVKBlendora::notifyRenderingParametersChanged()
{
    if (auto consumer = dataConsumer())
        consumer->blendoraDataConsumerRenderingParametersChanged(this);
}

ZVKTextureRef ZVKBlendora::outputTexture() const
{
    std::lock_guard lock(m_outputLock);
    return m_outputTexture;
}

platform::PixelBuffer* ZVKBlendora::outputPixelBuffer() const
{
    std::lock_guard lock(m_outputLock);
    return m_outputPixelBuffer.get();
}

BDAudioLevelMeter* ZVKBlendora::audioLevelMeter() const
{
    return m_audioMixer ? m_audioMixer->recordingLevelMeter() : nullptr;
}

BDAudioLevelMeter* ZVKBlendora::playbackAudioLevelMeter() const
{
    return m_audioMixer ? m_audioMixer->playbackLevelMeter() : nullptr;
}

void ZVKBlendora::dropPrebufferedAudioSamplesToDuration(float seconds)
{
    // Keeps the drop from running in the middle of a mixing step, which takes the same lock.
    std::lock_guard lock(m_audioProcessingLock);
    if (m_audioMixer)
        m_audioMixer->dropPrebufferedAudioSamplesToDuration(seconds);
}

std::uint64_t ZVKBlendora::droppedFramesCount() const
{
    std::uint64_t dropped = m_videoComposer ? m_videoComposer->droppedFramesCount() : 0;
    // The sum covers the filter in use: with 3 frames dropped by the composer and 2 passes by the
    // filter it is 5, and replacing the filter takes its 2 out of the total.
    if (auto filter = postprocessingFilter())
        dropped += filter->textureRenderer()->droppedPassesCount();
    return dropped;
}
