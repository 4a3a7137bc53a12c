#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <string>

// A movie or picture laid over a whole composition, placed in output-relative units: a and d
// are its width and height as fractions of the output, tx and ty move its centre right and up.
class ZVK_EXPORT ZVKOrbiskCompositionWatermark {
public:
    // Content modes: 0 stretch, 1 aspect fill, 2 aspect fit.
    ZVKOrbiskCompositionWatermark(
        std::string path, platform::AffineTransform transform, double opacity = 1.0, std::uint64_t contentMode = 2);

    const std::string& path() const { return m_path; }
    const platform::AffineTransform& transform() const { return m_transform; }
    double opacity = 1.0;
    std::uint64_t contentMode = 2;
    std::int32_t trackID() const { return m_trackID; }
    void setTrackID(std::int32_t trackID) { m_trackID = trackID; }

    // Pictures always become alpha-layer movies; movies carry alpha when named "*.rgba.<ext>".
    bool videoContainsAlpha() const;

private:
    std::string m_path;
    platform::AffineTransform m_transform;
    std::int32_t m_trackID = 0;
};
