/*
 * Plays an item's sound against a steady clock. play() starts a thread running playbackLoop(),
 * which reads the sound in blocks, applies volume and mute, hands each block to the output
 * observer and puts it in a ring that render() empties for the sound server. The loop also
 * advances m_positionFrames, which is both the current time and what drives the time observers.
 * m_threadLock covers stopping and the pause count, m_lock the item, observers and helper,
 * m_ringLock the ring. Audio tap processing is passed on to a separate helper.
 */
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayer.h"

#include "OrbiskCorvex/core/inputs/ZVKAudioTapProcessorHelper.h"
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <pthread.h>

namespace {

constexpr std::uint32_t kChannels = 2;
constexpr double kSampleRate = 48000;
// Half a second, 24000 frames, against the 4800 frames that the lead of 0.1 s amounts to.
constexpr std::size_t kRingFrames = 48000 / 2;
// Blocks are made this far ahead of the clock.
constexpr double kLeadSeconds = 0.1;

// Set on a playback thread while it posts its item's end, with the player's pause count then.
thread_local const ZVKMediaPlayer* t_endingPlayer = nullptr;
thread_local std::uint64_t t_pausesAtEnd = 0;

} // namespace

struct ZVKMediaPlayer::TimeObserver {
    // Used as a divisor, so at least 1.
    std::int64_t intervalFrames = 1;
    // Null sends the calls to the Qt application's thread.
    const platform::Executor* queue = nullptr;
    TimeObserverBlock block;
    // Read when a posted call runs, so calls still queued at removal do nothing.
    std::atomic<bool> removed { false };
    // The last multiple of the interval the clock reached; under the player's lock.
    std::int64_t lastIndex = 0;
};

std::shared_ptr<ZVKMediaPlayer> ZVKMediaPlayer::create(std::shared_ptr<ZVKMediaPlayerItem> item)
{
    std::shared_ptr<ZVKMediaPlayer> player(new ZVKMediaPlayer());
    player->m_currentItem = std::move(item);
    player->m_ring.assign(kRingFrames * kChannels, 0.0f);
    return player;
}

ZVKMediaPlayer::~ZVKMediaPlayer()
{
    // The thread is ended first because it uses the ring and the locks. The stream goes next,
    // since its callback holds a bare pointer to this player, and then the connection it was made
    // on.
    stopThread();
    m_stream.reset();
    m_pulse.reset();
}

AudioStreamBasicDescription ZVKMediaPlayer::audioFormat()
{
    return platform::makeLinearPcmFormat(kSampleRate, kChannels, platform::PcmSampleType::float32, true);
}

std::shared_ptr<ZVKMediaPlayerItem> ZVKMediaPlayer::currentItem() const
{
    std::lock_guard lock(m_lock);
    return m_currentItem;
}

void ZVKMediaPlayer::replaceCurrentItemWithPlayerItem(std::shared_ptr<ZVKMediaPlayerItem> item)
{
    // The loop stores its position after each block, so it has to be stopped before the position
    // is reset.
    pause();
    m_positionFrames = 0;
    willChangeValueForKey("currentItem");
    {
        std::lock_guard lock(m_lock);
        m_currentItem = std::move(item);
    }
    // Sent outside m_lock, so that an observer may call currentItem(), which takes it.
    didChangeValueForKey("currentItem");
}

void ZVKMediaPlayer::setOutputAudioObserver(OutputAudioObserver observer)
{
    std::lock_guard lock(m_lock);
    m_outputObserver = std::move(observer);
}

void ZVKMediaPlayer::setVolume(float volume)
{
    m_volume.store(std::clamp(volume, 0.0f, 1.0f));
}

std::shared_ptr<ZVKMediaPlayer::TimeObserver> ZVKMediaPlayer::addPeriodicTimeObserverForInterval(
    platform::MediaTime interval, const platform::Executor* queue, TimeObserverBlock block)
{
    if (!block || !interval.isNumeric() || interval.seconds() <= 0)
        return nullptr;
    auto observer = std::make_shared<TimeObserver>();
    // Half a second becomes 24000 frames; an interval shorter than one frame is raised to 1.
    observer->intervalFrames = std::max<std::int64_t>(1, std::int64_t(interval.seconds() * kSampleRate));
    observer->queue = queue;
    observer->block = std::move(block);
    std::lock_guard lock(m_lock);
    // Added at frame 60000 with an interval of 24000, the observer starts at index 2 and is first
    // called once the clock reaches 72000.
    observer->lastIndex = m_positionFrames.load() / observer->intervalFrames;
    m_timeObservers.push_back(observer);
    return observer;
}

void ZVKMediaPlayer::removeTimeObserver(const std::shared_ptr<TimeObserver>& observer)
{
    if (!observer)
        return;
    // Set before taking the lock, to stop queued calls as early as possible. A block that is
    // already running is not waited for.
    observer->removed = true;
    std::lock_guard lock(m_lock);
    std::erase(m_timeObservers, observer);
}

// Calls an observer when the clock enters a later multiple of its interval. With 24000 frames,
// going from 47900 to 48100 moves the index from 1 to 2 and posts one call carrying 48100, not
// 48000. A step across several multiples still gives a single call.
void ZVKMediaPlayer::notifyTimeObservers(std::int64_t positionFrames, bool restart)
{
    std::lock_guard lock(m_lock);
    for (const auto& observer : m_timeObservers) {
        const std::int64_t index = positionFrames / observer->intervalFrames;
        if (restart || index <= observer->lastIndex) {
            // A new start counts from where the clock now is.
            observer->lastIndex = index;
            continue;
        }
        observer->lastIndex = index;
        auto call = [observer, time = platform::MediaTime::make(positionFrames, std::int32_t(kSampleRate))] {
            if (!observer->removed.load())
                observer->block(time);
        };
        // Without a queue and without a Qt application the call is dropped.
        if (observer->queue)
            observer->queue->post(std::move(call));
        else if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    }
}

platform::MediaTime ZVKMediaPlayer::currentTime() const
{
    // Counts frames already made, which run up to kLeadSeconds ahead of the clock.
    return platform::MediaTime::make(m_positionFrames.load(), std::int32_t(kSampleRate));
}

void ZVKMediaPlayer::play()
{
    auto item = currentItem();
    // The exchange lets one caller through: play() while already playing starts no second thread.
    if (!item || m_playing.exchange(true))
        return;
    if (!m_pulse) {
        // Without a sound server the clock still runs; the audio goes nowhere.
        if (auto connected = platform::PulseContext::connect("ZVKMediaPlayer")) {
            m_pulse = std::move(connected.value());
            platform::PulseStream::Options options;
            options.sampleRateHz = uint32_t(kSampleRate);
            options.channelCount = int(kChannels);
            options.bufferMs = 50;
            options.streamName = "ZVKMediaPlayer";
            options.mediaRole.clear();
            auto stream = platform::PulseStream::create(
                m_pulse, options, [this](void* data, std::size_t frames) { render(data, frames); }, nullptr);
            if (stream) {
                m_stream = std::move(stream.value());
                // The stream stays uncorked from here on, also through pauses; render() gives it
                // silence when the ring is empty.
                m_stream->setCorked(false);
            }
        }
    }
    std::lock_guard lock(m_threadLock);
    // A restart from the end notice loses to a pause that came while the notice was out.
    if (t_endingPlayer == this && m_pauses != t_pausesAtEnd) {
        // Undoes the exchange above, as no thread will run. If the count was 3 at the end and
        // another thread's pause() made it 4, the restart is refused here.
        m_playing = false;
        return;
    }
    m_stopping = false;
    // The thread gets its own reference to the item, so replacing the current item does not free
    // the one being played.
    m_thread = std::thread(&ZVKMediaPlayer::playbackLoop, this, std::move(item), currentTime());
}

void ZVKMediaPlayer::pause()
{
    {
        // With the stop in one step: the end is either not posted or posted before this count.
        std::lock_guard lock(m_threadLock);
        ++m_pauses;
        m_stopping = true;
    }
    stopThread();
}

void ZVKMediaPlayer::stopThread()
{
    // The thread is taken out under the lock but joined without it: the loop needs m_threadLock to
    // wake and see m_stopping, so joining while holding it would deadlock.
    std::thread thread;
    {
        std::lock_guard lock(m_threadLock);
        m_stopping = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) {
        // True when an observer of the end notice stops or seeks the player on the playback thread
        // itself. A thread cannot join itself, so it is let go to finish alone.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // Announces the rate only if this call ended the playing; after a natural end the loop has
    // already cleared the flag and announced it.
    if (m_playing.exchange(false)) {
        willChangeValueForKey("rate");
        didChangeValueForKey("rate");
    }
}

void ZVKMediaPlayer::seekToTime(platform::MediaTime time)
{
    // Read before stopThread(), which clears the flag.
    const bool wasPlaying = m_playing.load();
    // Unlike pause(), this leaves m_pauses alone, so an end observer may seek to zero and play
    // again without being taken for a pause.
    stopThread();
    // 2.5 s becomes frame 120000; negative and non-numeric times become 0.
    m_positionFrames = time.isNumeric() ? std::max<std::int64_t>(0, std::int64_t(time.seconds() * kSampleRate)) : 0;
    if (wasPlaying)
        play();
}

// Never waits for sound: if 1024 frames are asked for and the ring holds 300, it copies those 300
// and fills the other 724 with silence. The fixed factor of 2 relies on kChannels.
void ZVKMediaPlayer::render(void* data, std::size_t frames)
{
    auto* out = static_cast<float*>(data);
    std::lock_guard lock(m_ringLock);
    const std::size_t available = std::min(frames, m_ringFill);
    for (std::size_t i = 0; i < available; ++i) {
        const std::size_t at = (m_ringRead + i) % kRingFrames;
        out[i * 2] = m_ring[at * 2];
        out[i * 2 + 1] = m_ring[at * 2 + 1];
    }
    std::fill(out + available * 2, out + frames * 2, 0.0f);
    m_ringRead = (m_ringRead + available) % kRingFrames;
    m_ringFill -= available;
}

void ZVKMediaPlayer::playbackLoop(std::shared_ptr<ZVKMediaPlayerItem> item, platform::MediaTime from)
{
    pthread_setname_np(pthread_self(), "corvex.player");
    // The tracks and the length are known once the item has loaded.
    item->waitUntilLoaded();
    const platform::MediaTime length = item->duration();
    // An unknown length counts as 0, so such an item ends as soon as its sound does.
    const std::int64_t endFrames = length.isNumeric() ? std::int64_t(length.seconds() * kSampleRate) : 0;
    const auto asset = item->asset();
    // Every sound track of the asset, through its tap in the item's audio mix (or the asset's own).
    auto reader = asset && item->containsAudio() ? asset->newSoundReader(int(kSampleRate), int(kChannels)) : nullptr;
    std::shared_ptr<ZVKAudioMix> readerMix;
    if (reader)
        reader->setAudioMix(readerMix = item->audioMix());
    if (reader && from > platform::MediaTime::zero())
        reader->seekToTime(from);
    std::vector<float> block(kBlockFrames * kChannels);
    // The reader's blocks need not match kBlockFrames; what one output block leaves over stays
    // here, from pendingOffset on, for the next.
    std::vector<float> pending;
    std::size_t pendingOffset = 0;
    // This instant and startFrames belong together: due times are measured from the pair, so late
    // wake-ups do not add up to drift.
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t startFrames = m_positionFrames.load();
    notifyTimeObservers(startFrames, true);
    // An item without sound starts in the silent part, and its clock still runs to its length.
    bool soundEnded = !reader;
    bool ended = false;
    while (!ended) {
        const std::int64_t position = m_positionFrames.load();
        // A mix set (or taken away) while playing applies from the next block on.
        if (reader) {
            if (auto mix = item->audioMix(); mix != readerMix)
                reader->setAudioMix(readerMix = std::move(mix));
        }
        // Gather one block from the read blocks; past the sound, silence to the item's end.
        std::uint32_t filled = 0;
        while (filled < kBlockFrames) {
            if (!soundEnded && pendingOffset >= pending.size()) {
                std::int64_t frames = 0;
                if (!reader->renderNextBlock(pending, frames)) {
                    soundEnded = true;
                } else {
                    pending.resize(std::size_t(frames) * kChannels);
                    pendingOffset = 0;
                }
            }
            if (soundEnded) {
                // The length is looked at only once the sound has ended, so longer sound is not
                // cut. With an end at 100000, position 99500 and 200 frames filled, 300 are left;
                // after these the next round finds 0 and ends, and the short block is still
                // played.
                const std::int64_t left = endFrames - (position + filled);
                if (left <= 0) {
                    ended = true;
                    break;
                }
                const auto silent = std::uint32_t(std::min<std::int64_t>(kBlockFrames - filled, left));
                std::fill_n(block.data() + filled * kChannels, silent * kChannels, 0.0f);
                filled += silent;
                continue;
            }
            // Counted in samples, not frames, hence the division by kChannels below.
            const std::size_t take
                = std::min<std::size_t>((kBlockFrames - filled) * kChannels, pending.size() - pendingOffset);
            std::memcpy(block.data() + filled * kChannels, pending.data() + pendingOffset, take * sizeof(float));
            pendingOffset += take;
            filled += std::uint32_t(take / kChannels);
        }
        // The item ended exactly on a block boundary, so there is nothing to play.
        if (filled == 0)
            break;
        if (const float volume = m_volume.load(); volume != 1.0f)
            for (std::uint32_t i = 0; i < filled * kChannels; ++i)
                block[i] *= volume;
        if (m_muted.load())
            std::fill(block.begin(), block.begin() + filled * kChannels, 0.0f);
        // Copied under the lock and called outside it, so the observer may replace itself. It
        // hears the block after volume and mute.
        OutputAudioObserver observer;
        {
            std::lock_guard lock(m_lock);
            observer = m_outputObserver;
        }
        if (observer)
            observer(block.data(), filled);
        {
            std::lock_guard lock(m_ringLock);
            for (std::uint32_t i = 0; i < filled; ++i) {
                // Happens when nothing drains the ring, as without a sound server; the loop must
                // not block on it, since it also drives the clock.
                if (m_ringFill == kRingFrames) { // the oldest goes
                    m_ringRead = (m_ringRead + 1) % kRingFrames;
                    --m_ringFill;
                }
                const std::size_t at = (m_ringRead + m_ringFill) % kRingFrames;
                m_ring[at * 2] = block[i * 2];
                m_ring[at * 2 + 1] = block[i * 2 + 1];
                ++m_ringFill;
            }
        }
        // Stored before the observers are told, so currentTime() has caught up when their calls
        // run.
        m_positionFrames = position + filled;
        notifyTimeObservers(position + filled, false);
        // The clock: a block is made at most kLeadSeconds before it is due.
        const double due = double(position + filled - startFrames) / kSampleRate - kLeadSeconds;
        std::unique_lock lock(m_threadLock);
        // A block ending 48000 frames after the start waits until 0.9 s; within the first 4800
        // frames the time has already passed and there is no wait. True means a stop was asked
        // for, and stopThread() then announces the rate.
        if (m_wake.wait_until(lock, start + std::chrono::duration<double>(due), [&] { return m_stopping; }))
            return;
    }
    {
        std::lock_guard lock(m_threadLock);
        // A stop that came after the last wait cancels the end notice. Otherwise the pause count
        // is taken in the same locked step, for play() to compare.
        if (m_stopping)
            return;
        t_pausesAtEnd = m_pauses;
    }
    // Cleared before the notice, or a play() from one of its observers would return as already
    // playing.
    m_playing = false;
    willChangeValueForKey("rate");
    didChangeValueForKey("rate");
    // The notice's observers may drop the player: nothing of it is touched after the post.
    t_endingPlayer = this;
    // The local reference keeps the item alive throughout the post, even if the player goes.
    ZVKNotificationCenter::defaultCenter().post(ZVKMediaPlayerItemDidPlayToEndTimeNotification, item.get());
    t_endingPlayer = nullptr;
}

std::shared_ptr<ZVKAudioTapProcessorHelper> ZVKMediaPlayer::audioProcessHelper() const
{
    std::lock_guard lock(m_lock);
    return m_helper;
}

void ZVKMediaPlayer::setAudioProcessHelper(std::shared_ptr<ZVKAudioTapProcessorHelper> helper)
{
    std::lock_guard lock(m_lock);
    m_helper = std::move(helper);
}

void ZVKMediaPlayer::setIsMuteProcessedBuffers(bool mute)
{
    // Kept here as well, so that a helper made later starts with the same setting.
    m_isMuteProcessedBuffers = mute;
    if (auto helper = audioProcessHelper())
        helper->setIsMuteProcessedBuffers(mute);
}

std::uint64_t ZVKMediaPlayer::audioTapProcessingState() const
{
    auto helper = audioProcessHelper();
    // 0 also when there is no helper.
    return helper ? helper->state() : 0;
}

void ZVKMediaPlayer::startAudioProcessingWithAudioBufferHandler(
    AudioBufferHandler handler, platform::Executor* callbackQueue, Completion completion)
{
    auto helper = audioProcessHelper();
    if (!helper) {
        // shared_from_this() needs a player owned by a shared_ptr, as create() returns.
        helper = ZVKAudioTapProcessorHelper::newWithPlayer(shared_from_this());
        setAudioProcessHelper(helper);
    }
    // Mute setting and queue are handed over before the start, also to a reused helper.
    helper->setIsMuteProcessedBuffers(isMuteProcessedBuffers());
    helper->setCallbackQueue(callbackQueue);
    // The wrappers let the caller pass an empty handler or completion.
    helper->startWithAudioBufferHandler(
        [handler](BDAudioBuffer* buffer, const platform::MediaTimeRange& range, std::uint32_t flags) {
            if (handler)
                handler(buffer, range, flags);
        },
        [completion](ZVKErrorRef error) {
            if (completion)
                completion(std::move(error));
        });
}

void ZVKMediaPlayer::stopAudioProcessing()
{
    if (auto helper = audioProcessHelper()) {
        helper->stop();
        // Dropping the helper makes the next start build a new one, whereas pausing and resuming
        // keep it.
        setAudioProcessHelper(nullptr);
    }
}

void ZVKMediaPlayer::pauseAudioProcessing()
{
    if (auto helper = audioProcessHelper())
        helper->pause();
}

void ZVKMediaPlayer::resumeAudioProcessing()
{
    if (auto helper = audioProcessHelper())
        helper->resume();
}
