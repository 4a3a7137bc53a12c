#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// Units of work done out of a total, with children that each fill a share of their parent
// ("pending units"). Counts may be updated from any thread; the tree is built before the work.
class Progress {
public:
    explicit Progress(int64_t totalUnitCount = 0)
        : m_total(totalUnitCount)
    {
    }

    int64_t totalUnitCount() const { return m_total.load(); }
    void setTotalUnitCount(int64_t total) { m_total.store(total); }
    int64_t completedUnitCount() const { return m_completed.load(); }
    void setCompletedUnitCount(int64_t completed) { m_completed.store(completed); }
    void addCompletedUnits(int64_t units) { m_completed.fetch_add(units); }

    void addChild(std::shared_ptr<Progress> child, int64_t pendingUnitCount)
    {
        std::lock_guard lock(m_mutex);
        m_children.push_back({ std::move(child), pendingUnitCount });
    }

    // (completed + the children's fractions of their pending units) / total, in 0..1.
    double fractionCompleted() const
    {
        const int64_t total = m_total.load();
        if (total <= 0)
            return 0;
        double done = double(m_completed.load());
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [child, pending] : m_children)
                done += child->fractionCompleted() * double(pending);
        }
        const double fraction = done / double(total);
        return fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    }

private:
    std::atomic<int64_t> m_total;
    std::atomic<int64_t> m_completed { 0 };
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::shared_ptr<Progress>, int64_t>> m_children;
};

} // namespace platform
