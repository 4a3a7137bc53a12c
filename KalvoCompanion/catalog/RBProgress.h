#pragma once

#include "platform/core/Progress.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace kalvo {

// A named progress tree: 100 units, children that each fill a share of their parent.
class RBProgress : public platform::Progress {
public:
    explicit RBProgress(QString id);

    const QString id;

    void addChildProgress(std::shared_ptr<RBProgress> child, int64_t pendingUnitCount);
    // The first child with exactly this id.
    std::shared_ptr<RBProgress> childProgress(const QString& id) const;
    std::vector<std::shared_ptr<RBProgress>> childProgresses() const;

private:
    mutable std::mutex m_childrenMutex;
    std::vector<std::shared_ptr<RBProgress>> m_childProgresses;
};

} // namespace kalvo
