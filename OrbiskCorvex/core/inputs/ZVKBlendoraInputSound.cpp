/*
 * Plays a sound URL as a mixer input by wrapping a pull source chosen by the URL's scheme. The
 * factory returns an input only when it has a source, so the other methods use m_audioSource
 * without a null check. initialize subscribes to three of the source's properties: two are
 * repeated as this object's own changes on the main queue, and the third is watched for the moment
 * the data runs out, which is reported to the delegate.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputSound.h"

#include "Blendora/BDAudioFileSource.h"
#include "Blendora/BDMainQueue.h"
#include "Blendora/BDiPodLibraryAudioSource.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

std::string schemeOf(const std::string& url)
{
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    std::string scheme = url.substr(0, colon);
    // The lambda takes unsigned char because isalnum is undefined for negative char values.
    if (!std::all_of(scheme.begin(), scheme.end(),
            [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return {};
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return scheme;
}

} // namespace

std::shared_ptr<ZVKBlendoraInputSound> ZVKBlendoraInputSound::initWithSoundURL(
    const std::string& soundURL, const AudioStreamBasicDescription& outputAudioFormat)
{
    const std::string scheme = schemeOf(soundURL);
    std::shared_ptr<BDPullAudioSource> source;
    if (scheme == "file") {
        auto file = BDAudioFileSource::create(soundURL, outputAudioFormat);
        // The file source stays silent for what it cannot decode: that is no sound to play.
        if (file && file->moreDataAvailableToPull())
            source = file;
    } else if (scheme == "ipod-library") {
        source = BDiPodLibraryAudioSource::create(soundURL, outputAudioFormat);
    }
    if (!source)
        return nullptr;
    return makeInput<ZVKBlendoraInputSound>(soundURL, std::move(source));
}

ZVKBlendoraInputSound::ZVKBlendoraInputSound(std::string soundURL, std::shared_ptr<BDPullAudioSource> source)
    : m_soundURL(std::move(soundURL))
    , m_audioSource(std::move(source))
{
}

// The subscriptions are made here and not in the constructor, where weak_from_this would still be
// empty.
void ZVKBlendoraInputSound::initialize()
{
    ZVKBlendoraInput::initialize();
    // Read before observing starts: if the flag kept its initial false, the first end of data
    // would not look like a change.
    m_moreDataAvailable = m_audioSource->moreDataAvailableToPull();
    // The key is kept as a bare pointer until the main queue runs, so callers must pass string
    // literals. Both calls come after the source has changed, so an observer reading the value in
    // either one sees the source's current state.
    auto onMain = [weakSelf = weak_from_this()](const char* key) {
        BDMainQueue()->post([weakSelf, key] {
            if (auto self = weakSelf.lock()) {
                self->willChangeValueForKey(key);
                self->didChangeValueForKey(key);
            }
        });
    };
    m_pausedObservation
        = m_audioSource->addObserver("paused", {}, [onMain](const platform::KeyValueChange&) { onMain("paused"); });
    m_positionObservation = m_audioSource->addObserver(
        "mediaPlaybackPosition", {}, [onMain](const platform::KeyValueChange&) { onMain("mediaPlaybackPosition"); });
    // The tokens end before this object does, so `this` outlives every delivery.
    m_moreDataObservation = m_audioSource->addObserver(
        "moreDataAvailableToPull", {}, [this](const platform::KeyValueChange&) { moreDataAvailableChanged(); });
    dispatchStateChange(2);
}

ZVKBlendoraInputSound::~ZVKBlendoraInputSound()
{
    // This observation is ended first; it is the one that captures a raw `this`, while the other
    // two hold weak pointers.
    m_moreDataObservation.invalidate();
    m_positionObservation.invalidate();
    m_pausedObservation.invalidate();
}

void ZVKBlendoraInputSound::moreDataAvailableChanged()
{
    // Only the end of the data is a finish: a loop or a seek that brings data back is not.
    const bool now = m_audioSource->moreDataAvailableToPull();
    // The exchange lets just one of several concurrent notices see the step from true to false.
    // When data comes back the flag turns true again, so a later end is reported once more.
    const bool before = m_moreDataAvailable.exchange(now);
    if (!(before && !now))
        return;
    // The getter has released its lock by now, so the delegate may replace itself from within the
    // call.
    if (auto delegate = soundInputDelegate())
        delegate->blendoraInputSoundDidFinishPlaying(this);
}

void ZVKBlendoraInputSound::setPaused(bool paused)
{
    if (m_audioSource->paused() != paused)
        m_audioSource->setPaused(paused);
}

// The delegate is held weakly: the result is null once its owner has let it go.
std::shared_ptr<ZVKBlendoraInputSoundDelegate> ZVKBlendoraInputSound::soundInputDelegate() const
{
    std::lock_guard lock(m_delegateLock);
    return soundInputDelegateRef.lock();
}

void ZVKBlendoraInputSound::setSoundInputDelegate(const std::shared_ptr<ZVKBlendoraInputSoundDelegate>& delegate)
{
    std::lock_guard lock(m_delegateLock);
    soundInputDelegateRef = delegate;
}

std::string ZVKBlendoraInputSound::description() const
{
    // The fixed buffers hold only the numbers and the pointer; the URL is joined as a string, so
    // its length cannot cut the text short.
    char text[160];
    std::snprintf(text, sizeof text, ", mediaDuration: %f, mediaPlaybackPosition: %f, paused: %d, looped: %d>",
        mediaDuration().seconds(), mediaPlaybackPosition().seconds(), paused() ? 1 : 0, looped() ? 1 : 0);
    char self[32];
    std::snprintf(self, sizeof self, "<ZVKBlendoraInputSound: %p>", static_cast<const void*>(this));
    return std::string(self) + " <soundURL: " + m_soundURL + text;
}
