/*
 * Guards a frame's state and stage flags with one mutex, so stages finishing on different threads
 * can report independently.
 */
#include "PersonFrame.h"

namespace kalvo {

PersonFrame::CameraFrameState PersonFrame::state() const
{
    std::lock_guard guard(lock);
    return _state;
}

std::uint32_t PersonFrame::flags() const
{
    std::lock_guard guard(lock);
    return _flags;
}

void PersonFrame::setState(CameraFrameState state, std::uint32_t flags)
{
    std::lock_guard guard(lock);
    if (_state == CameraFrameState::failed || _state == CameraFrameState::cancelled)
        return;
    _state = state;
    _flags = flags;
}

void PersonFrame::addFlag(std::uint32_t flag)
{
    std::lock_guard guard(lock);
    if (_state != CameraFrameState::processing)
        return;
    _flags |= flag;
    // With 15 already set, adding 16 gives 31 and completes the frame, whatever order the stages
    // finished in.
    if (_flags == ProcessingState::complete)
        _state = CameraFrameState::processed;
}

} // namespace kalvo
