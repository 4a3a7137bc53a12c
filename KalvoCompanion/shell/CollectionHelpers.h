#pragma once

#include "platform/core/Subscription.h"

#include <QList>
#include <QMap>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kalvo {

enum class Wrap { no, yes };

// The element at `index`, or none when the index is absent or outside the list.
template <class Container>
auto safeElement(const Container& items, std::optional<std::ptrdiff_t> index)
    -> std::optional<typename Container::value_type>
{
    if (!index || *index < 0 || *index >= static_cast<std::ptrdiff_t>(std::size(items)))
        return std::nullopt;
    return *(std::begin(items) + *index);
}

// The element after the first occurrence of `element`; with Wrap::yes the last is followed by
// the first. Stepping off the end without wrap-around gives none.
template <class Container>
auto elementAfter(const Container& items, const std::optional<typename Container::value_type>& element, Wrap wrap)
    -> std::optional<typename Container::value_type>
{
    if (!element)
        return std::nullopt;
    const auto found = std::find(std::begin(items), std::end(items), *element);
    if (found == std::end(items))
        return std::nullopt;
    auto index = std::distance(std::begin(items), found) + 1;
    if (wrap == Wrap::yes && index >= static_cast<std::ptrdiff_t>(std::size(items)))
        index = 0;
    return safeElement(items, index);
}

// Mirror of elementAfter: the first element is preceded by the last with Wrap::yes.
template <class Container>
auto elementBefore(const Container& items, const std::optional<typename Container::value_type>& element, Wrap wrap)
    -> std::optional<typename Container::value_type>
{
    if (!element)
        return std::nullopt;
    const auto found = std::find(std::begin(items), std::end(items), *element);
    if (found == std::end(items))
        return std::nullopt;
    auto index = std::distance(std::begin(items), found) - 1;
    if (wrap == Wrap::yes && index < 0)
        index = static_cast<std::ptrdiff_t>(std::size(items)) - 1;
    return safeElement(items, index);
}

// One (name, value) query item per entry, in the map's order; usable with QUrlQuery::setQueryItems.
inline QList<std::pair<QString, QString>> urlQueryItems(const QMap<QString, QString>& dictionary)
{
    QList<std::pair<QString, QString>> items;
    items.reserve(dictionary.size());
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it)
        items.append({ it.key(), it.value() });
    return items;
}

// Ends every observation in list order, then leaves the list empty.
inline void removeObservers(std::vector<platform::Subscription>& observers)
{
    for (auto& observer : observers)
        observer.reset();
    observers.clear();
}

} // namespace kalvo
