/*
 * Implements an output that passes each accepted frame to a callback and keeps nothing. Every
 * recording action but export goes through performImmediateTransition, which gets the action type
 * and the caller's completion. The callback may be swapped from another thread while frames
 * arrive, so it is read and written under m_blockLock.
 */
#include "ZVKPreviewOutput.h"

ZVKPreviewOutput::ZVKPreviewOutput(std::string name)
    : ZVKOutput(std::move(name))
{
    setState(ZVKOutputStateIdle);
    setDestinationState(ZVKOutputStateIdle);
}

std::shared_ptr<ZVKPreviewOutput> ZVKPreviewOutput::create(std::string name, FramePreviewBlock framePreviewBlock)
{
    auto output = std::make_shared<ZVKPreviewOutput>(std::move(name));
    output->setFramePreviewBlock(std::move(framePreviewBlock));
    return output;
}

// Returns a copy, so appendPixelBuffer runs the callback with the lock released and the callback
// may itself call setFramePreviewBlock. A frame already being delivered can still reach the old
// callback after a swap.
ZVKPreviewOutput::FramePreviewBlock ZVKPreviewOutput::framePreviewBlock() const
{
    std::lock_guard guard(m_blockLock);
    return m_framePreviewBlock;
}

void ZVKPreviewOutput::setFramePreviewBlock(FramePreviewBlock block)
{
    std::lock_guard guard(m_blockLock);
    m_framePreviewBlock = std::move(block);
}

void ZVKPreviewOutput::prepareRecordingWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypePrepare, std::move(completion), true);
}

void ZVKPreviewOutput::startRecordingWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeStart, std::move(completion), false);
}

void ZVKPreviewOutput::pauseWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypePause, std::move(completion), false);
}

void ZVKPreviewOutput::completeWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeComplete, std::move(completion), false);
}

void ZVKPreviewOutput::resetWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeReset, std::move(completion), false);
}

void ZVKPreviewOutput::discardWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeDiscard, std::move(completion), false);
}

void ZVKPreviewOutput::appendPixelBuffer(platform::PixelBuffer* frame)
{
    if (!frame || isIgnoreAppendingBuffers())
        return;
    if (auto block = framePreviewBlock())
        block(frame);
}

// Answers at once with an error naming the current state, and starts no transition.
void ZVKPreviewOutput::exportWithCompletion(ZVKOutputCompletion completion)
{
    callCompletion(completion, errorCantPerformActionType(ZVKOutputActionTypeExport, state()));
}
