#include "platform/ml/XnnpackWeightPages.h"

#include "platform/core/Logger.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace platform::ml::xnnpack {

namespace {

// Smaller blocks stay on the heap: operators' own state, lookup tables, small buffers.
constexpr size_t pagedBlock = 64 * 1024;

// One copy of some bytes that blocks are mapped onto, in a memory file of its own.
struct Copy {
    int fd = -1;
    size_t length = 0;
    std::pair<size_t, uint64_t> key;
    ~Copy()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Block {
    size_t length = 0; // whole pages
    size_t size = 0; // as asked
    std::shared_ptr<Copy> copy; // set once mapped onto a copy
};

struct Registry {
    std::mutex mutex;
    std::map<void*, Block> blocks;
    // By size and a hash of a few samples of the bytes; the bytes are compared before sharing.
    std::multimap<std::pair<size_t, uint64_t>, std::weak_ptr<Copy>> copies;
    std::set<std::string> refusalsLogged; // why runtimes were not folded, each said once
};

Registry& registry()
{
    // Never destroyed: XNNPACK may free blocks while the process exits.
    static auto* r = new Registry;
    return *r;
}

thread_local std::vector<void*>* t_noted = nullptr;

size_t pageSize()
{
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

void* allocate(void*, size_t size)
{
    return std::malloc(size);
}

void* reallocate(void*, void* pointer, size_t size)
{
    return std::realloc(pointer, size);
}

void deallocate(void*, void* pointer)
{
    std::free(pointer);
}

void* alignedAllocate(void*, size_t alignment, size_t size)
{
    if (size < pagedBlock || alignment > pageSize()) {
        void* pointer = nullptr;
        return posix_memalign(&pointer, std::max(alignment, sizeof(void*)), size) == 0 ? pointer : nullptr;
    }
    const size_t length = (size + pageSize() - 1) / pageSize() * pageSize();
    void* pointer = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pointer == MAP_FAILED)
        return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.blocks.emplace(pointer, Block { length, size, {} });
    if (t_noted)
        t_noted->push_back(pointer);
    return pointer;
}

// The registry's lock held: forgets `copy` when `block` held its last mapping.
void forgetLocked(Registry& r, const std::shared_ptr<Copy>& copy)
{
    if (!copy || copy.use_count() > 1)
        return;
    auto [first, last] = r.copies.equal_range(copy->key);
    for (auto it = first; it != last; ++it) {
        if (it->second.lock() == copy) {
            r.copies.erase(it);
            return;
        }
    }
}

void alignedDeallocate(void*, void* pointer)
{
    if (!pointer)
        return;
    auto& r = registry();
    std::shared_ptr<Copy> copy;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.blocks.find(pointer);
        if (it == r.blocks.end()) {
            std::free(pointer);
            return;
        }
        munmap(pointer, it->second.length);
        copy = std::move(it->second.copy);
        r.blocks.erase(it);
        forgetLocked(r, copy);
    }
}

const xnn_allocator pagesAllocator {
    nullptr,
    allocate,
    reallocate,
    deallocate,
    alignedAllocate,
    alignedDeallocate,
};

bool allZero(const unsigned char* bytes, size_t size)
{
    static const unsigned char zeros[4096] = {};
    for (size_t at = 0; at < size; at += sizeof zeros) {
        if (std::memcmp(bytes + at, zeros, std::min(sizeof zeros, size - at)) != 0)
            return false;
    }
    return true;
}

// FNV-1a over the first, middle and last 4 KiB: enough to tell packed filters apart.
uint64_t sampledHash(const unsigned char* bytes, size_t size)
{
    uint64_t hash = 14695981039346656037ull;
    const size_t window = std::min<size_t>(4096, size);
    for (const size_t start : { size_t(0), (size - window) / 2, size - window }) {
        for (size_t k = start; k < start + window; ++k)
            hash = (hash ^ bytes[k]) * 1099511628211ull;
    }
    return hash;
}

bool sameBytes(const Copy& copy, const unsigned char* bytes, size_t length)
{
    if (copy.length != length)
        return false;
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, copy.fd, 0);
    if (view == MAP_FAILED)
        return false;
    const bool same = std::memcmp(view, bytes, length) == 0;
    munmap(view, length);
    return same;
}

std::shared_ptr<Copy> makeCopy(const unsigned char* bytes, size_t length, std::pair<size_t, uint64_t> key)
{
    auto copy = std::make_shared<Copy>();
    copy->fd = memfd_create("xnnpack-weights", MFD_CLOEXEC);
    copy->length = length;
    copy->key = key;
    if (copy->fd < 0 || ftruncate(copy->fd, off_t(length)) != 0)
        return nullptr;
    for (size_t at = 0; at < length;) {
        const ssize_t wrote = pwrite(copy->fd, bytes + at, length - at, off_t(at));
        if (wrote <= 0)
            return nullptr;
        at += size_t(wrote);
    }
    return copy;
}

bool mapOnto(void* pointer, size_t length, const Copy& copy)
{
    return mmap(pointer, length, PROT_READ, MAP_SHARED | MAP_FIXED, copy.fd, 0) == pointer;
}

} // namespace

const xnn_allocator* weightPagesAllocator()
{
    return &pagesAllocator;
}

WeightPagesScope::WeightPagesScope(std::optional<std::string> refusal)
    : m_refusal(std::move(refusal))
    , m_outer(t_noted)
{
    t_noted = &m_blocks;
}

WeightPagesScope::~WeightPagesScope()
{
    t_noted = m_outer;
}

void WeightPagesScope::fold()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (m_refusal) {
        if (r.refusalsLogged.insert(*m_refusal).second) {
            static const Logger log("XnnpackSession");
            log.logInfo(QStringLiteral("XNNPACK runtimes keep their own copies of their weights: %1")
                            .arg(QString::fromStdString(*m_refusal)));
        }
        m_blocks.clear();
        return;
    }
    for (void* pointer : m_blocks) {
        auto it = r.blocks.find(pointer);
        if (it == r.blocks.end() || it->second.copy)
            continue;
        Block& block = it->second;
        const auto* bytes = static_cast<const unsigned char*>(pointer);
        // A fresh block XNNPACK left untouched is a workspace the runtime writes into, never a
        // filter: it stays the runtime's own.
        if (allZero(bytes, block.size))
            continue;
        const std::pair<size_t, uint64_t> key { block.size, sampledHash(bytes, block.size) };
        auto [first, last] = r.copies.equal_range(key);
        for (auto candidate = first; candidate != last && !block.copy; ++candidate) {
            auto copy = candidate->second.lock();
            if (copy && sameBytes(*copy, bytes, block.length) && mapOnto(pointer, block.length, *copy))
                block.copy = std::move(copy);
        }
        if (block.copy)
            continue;
        // The first of its kind: its pages become the copy the next ones are mapped onto.
        auto copy = makeCopy(bytes, block.length, key);
        if (copy && mapOnto(pointer, block.length, *copy)) {
            block.copy = copy;
            r.copies.emplace(key, copy);
        }
    }
    m_blocks.clear();
}

WeightPagesFigures weightPagesFigures()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    WeightPagesFigures figures;
    for (const auto& [key, weak] : r.copies) {
        if (auto copy = weak.lock())
            figures.sharedBytes += copy->length;
    }
    for (const auto& [pointer, block] : r.blocks) {
        if (block.copy)
            figures.mappedBytes += block.length;
    }
    return figures;
}

} // namespace platform::ml::xnnpack
