/*
 * Pairs a transform with its kind; create refuses kind 0, but the constructor, public for
 * make_shared, does not check, so wrappers should come from create.
 */
#include "CGAffineTransformWrapper.h"

CGAffineTransformWrapper::CGAffineTransformWrapper(const platform::AffineTransform& transform, unsigned transformType)
    : m_internalTransform(transform)
    , m_transformType(transformType)
{
}

std::shared_ptr<const CGAffineTransformWrapper> CGAffineTransformWrapper::create(
    const platform::AffineTransform& transform, unsigned transformType)
{
    if (transformType == 0)
        return nullptr;
    return std::make_shared<const CGAffineTransformWrapper>(transform, transformType);
}
