#pragma once

// XNNPACK packs a runtime's filters into memory of its own when the runtime is built, so every
// session of a model (the lanes of the lip-sync model, one per core) would hold a copy of the
// same packed weights. The allocator below gives XNNPACK's large blocks pages of their own; after a
// runtime is built, its blocks that hold what another runtime's already hold are mapped onto that
// one copy, read-only (a write to them would fault, never reach another runtime).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <xnnpack.h>

namespace platform::ml::xnnpack {

// The allocator to initialise XNNPACK with.
const xnn_allocator* weightPagesAllocator();

// While one lives, the large blocks XNNPACK allocates on this thread are noted; fold() then maps
// those that hold weights onto the copy of the process that holds the same bytes (making this
// copy the one others use when none does). For the building of one runtime. Given a `refusal`
// (see foldingRefusal), fold() leaves the blocks the runtime's own and says why in the log, once
// per reason in the process.
class WeightPagesScope {
public:
    explicit WeightPagesScope(std::optional<std::string> refusal);
    ~WeightPagesScope();
    WeightPagesScope(const WeightPagesScope&) = delete;
    WeightPagesScope& operator=(const WeightPagesScope&) = delete;

    void fold();

private:
    std::optional<std::string> m_refusal;
    std::vector<void*> m_blocks;
    std::vector<void*>* m_outer;
};

// The bytes of shared copies the process holds, and the bytes mapped onto them (each mapping
// once); for tests and benchmarks.
struct WeightPagesFigures {
    size_t sharedBytes = 0;
    size_t mappedBytes = 0;
};
WeightPagesFigures weightPagesFigures();

} // namespace platform::ml::xnnpack
