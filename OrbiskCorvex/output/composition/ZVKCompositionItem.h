#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/MediaTime.h"

#include <string>

// What a caller lays on a composition's timeline: clips and the transitions between them. The
// identifier is the key a clip's gain is changed by.
class ZVK_EXPORT ZVKCompositionItem {
public:
    ZVKCompositionItem();
    virtual ~ZVKCompositionItem() = default;

    virtual platform::MediaTime duration() const { return platform::MediaTime::zero(); }
    const std::string& identifier() const { return m_identifier; }

protected:
    platform::MediaTime m_duration = platform::MediaTime::zero();

private:
    std::string m_identifier;
};
