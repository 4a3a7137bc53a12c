/*
 * Keeps a list of typed children beside the base class's own tree, so that a child can be found
 * again by id; one mutex guards that list while it is extended, searched or copied.
 */
#include "RBProgress.h"

namespace kalvo {

RBProgress::RBProgress(QString id)
    : platform::Progress(100)
    , id(std::move(id))
{
}

void RBProgress::addChildProgress(std::shared_ptr<RBProgress> child, int64_t pendingUnitCount)
{
    {
        std::lock_guard lock(m_childrenMutex);
        m_childProgresses.push_back(child);
    }
    // Called after the lock is released, so the base class's code does not run under
    // m_childrenMutex.
    addChild(std::move(child), pendingUnitCount);
}

std::shared_ptr<RBProgress> RBProgress::childProgress(const QString& childId) const
{
    std::lock_guard lock(m_childrenMutex);
    for (const auto& child : m_childProgresses) {
        if (child->id == childId)
            return child;
    }
    return nullptr;
}

std::vector<std::shared_ptr<RBProgress>> RBProgress::childProgresses() const
{
    std::lock_guard lock(m_childrenMutex);
    return m_childProgresses;
}

} // namespace kalvo
