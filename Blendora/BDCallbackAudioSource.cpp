/*
 * Forwards pulls to a delegate and mutes the buffer when the delegate is gone, has no data or does
 * not fill it, or when the source is paused.
 */
#include "BDCallbackAudioSource.h"

std::shared_ptr<BDCallbackAudioSource> BDCallbackAudioSource::create(const AudioStreamBasicDescription& format)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    return std::make_shared<BDCallbackAudioSource>(format);
}

std::shared_ptr<BDCallbackAudioSourceDelegate> BDCallbackAudioSource::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_delegate.lock();
}

void BDCallbackAudioSource::setDelegate(const std::shared_ptr<BDCallbackAudioSourceDelegate>& delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_delegate = delegate;
}

bool BDCallbackAudioSource::moreDataAvailableToPull()
{
    // The strong reference keeps the delegate alive during the call, and m_delegateLock is free
    // again by then, so the delegate may call setDelegate() from inside.
    auto target = delegate();
    return target ? target->callbackAudioSourceMoreDataAvailableToPull(this).value_or(false) : false;
}

void BDCallbackAudioSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples)
{
    if (!buffer)
        return;
    auto target = delegate();
    if (target && !paused() && target->callbackAudioSourceMoreDataAvailableToPull(this).value_or(false)
        && target->callbackAudioSourceFillAudioBuffer(this, buffer, numberOfSamples))
        return;
    buffer->mute();
}
