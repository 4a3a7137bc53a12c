#pragma once

#include "KalvoCompanion/avatar/DecodedFrame.h"

#include <QString>

#include <cstddef>
#include <list>
#include <utility>

namespace kalvo {

// A few decoded images by file, least recently used first out. Not locked: its owner locks.
class ImageLru {
public:
    explicit ImageLru(size_t capacity);

    // The image of `key`, now the most recently used; null when absent.
    DecodedFrame find(const QString& key);
    bool contains(const QString& key) const;
    void insert(const QString& key, DecodedFrame image);
    void clear() { m_items.clear(); }

private:
    size_t m_capacity;
    std::list<std::pair<QString, DecodedFrame>> m_items;
};

} // namespace kalvo
