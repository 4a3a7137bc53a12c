/*
 * Describes the step between two clips as a kind and a duration that change together: the
 * constructor and the type setter both go through one protected method, where the type decides
 * which duration is kept.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/composition/ZVKCompositionItem.h"

#include <cstdint>
#include <memory>

enum ZVKCompositionTransitionType : std::int64_t {
    ZVKCompositionTransitionTypeNone = 0,
    ZVKCompositionTransitionTypeDissolve = 1,
    ZVKCompositionTransitionTypeCoverFromRight = 2,
    ZVKCompositionTransitionTypeRevealFromLeft = 3,
    ZVKCompositionTransitionTypeCoverFromBottom = 4,
    ZVKCompositionTransitionTypeRevealFromTop = 5,
    ZVKCompositionTransitionTypePushUp = 6,
    ZVKCompositionTransitionTypePushDown = 7,
    ZVKCompositionTransitionTypePushRight = 8,
    ZVKCompositionTransitionTypePushLeft = 9,
    ZVKCompositionTransitionTypeCustomVideo = 10,
};

// A transition between two clips. A cut lasts nothing; any other kind lasts its duration, or half
// a second when none is given.
class ZVK_EXPORT ZVKTransitionCompositionItem : public ZVKCompositionItem {
public:
    ZVKTransitionCompositionItem(std::int64_t transitionType, platform::MediaTime duration);

    std::int64_t transitionType() const { return m_transitionType; }
    // Passes the current duration back in, so a change between two kinds that aren't cuts keeps
    // it. A cut has stored zero: a 1 s dissolve turned into a cut and back lasts 300/600, half a
    // second.
    void setTransitionType(std::int64_t type) { _setDuration(m_duration, type); }
    platform::MediaTime duration() const override { return m_duration; }

protected:
    void _setDuration(platform::MediaTime duration, std::int64_t type);

private:
    std::int64_t m_transitionType = 0;
};
