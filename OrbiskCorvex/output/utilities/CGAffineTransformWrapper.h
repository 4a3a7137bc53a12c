#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <memory>

// An affine transform with the kind it came from (never 0; read from text: 1).
class ZVK_EXPORT CGAffineTransformWrapper {
public:
    // Null for kind 0.
    static std::shared_ptr<const CGAffineTransformWrapper> create(
        const platform::AffineTransform& transform, unsigned transformType);
    CGAffineTransformWrapper(const platform::AffineTransform& transform, unsigned transformType);

    const platform::AffineTransform& internalTransform() const { return m_internalTransform; }
    unsigned transformType() const { return m_transformType; }

private:
    platform::AffineTransform m_internalTransform;
    unsigned m_transformType;
};
