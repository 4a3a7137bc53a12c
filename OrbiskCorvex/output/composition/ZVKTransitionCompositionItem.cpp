/*
 * Settles a transition's type and duration together, so that a cut lasts zero and any other kind
 * has a positive, numeric duration.
 */
#include "ZVKTransitionCompositionItem.h"

ZVKTransitionCompositionItem::ZVKTransitionCompositionItem(std::int64_t transitionType, platform::MediaTime duration)
{
    _setDuration(duration, transitionType);
}

void ZVKTransitionCompositionItem::_setDuration(platform::MediaTime duration, std::int64_t type)
{
    // The type decides first: a cut drops even a valid duration.
    if (type == ZVKCompositionTransitionTypeNone)
        m_duration = platform::MediaTime::zero();
    else if (duration.isNumeric() && duration > platform::MediaTime::zero())
        m_duration = duration;
    else
        m_duration = platform::MediaTime::make(300, 600);
    m_transitionType = type;
}
