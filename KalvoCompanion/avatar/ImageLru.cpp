/*
 * Keeps the entries in a list ordered from most to least recently used and searches it linearly,
 * which suits a small capacity.
 */
#include "KalvoCompanion/avatar/ImageLru.h"

#include <algorithm>

namespace kalvo {

ImageLru::ImageLru(size_t capacity)
    : m_capacity(capacity)
{
}

DecodedFrame ImageLru::find(const QString& key)
{
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (it->first == key) {
            // Relinks the node at the front without copying the image.
            m_items.splice(m_items.begin(), m_items, it);
            return m_items.front().second;
        }
    }
    return {};
}

bool ImageLru::contains(const QString& key) const
{
    return std::any_of(m_items.begin(), m_items.end(), [&](const auto& item) { return item.first == key; });
}

void ImageLru::insert(const QString& key, DecodedFrame image)
{
    // An existing key is not looked for: the newer entry is found first and the older one ages
    // out.
    m_items.emplace_front(key, std::move(image));
    while (m_items.size() > m_capacity)
        m_items.pop_back();
}

} // namespace kalvo
