#pragma once

// JSON whose objects keep their members in the order they were read or set, for files and
// messages whose writers or readers care about that order. nlohmann's own ordered_json finds a
// member by walking the list, so reading an object of n members costs n^2 steps; this object type
// keeps an index beside the list (a tree on the keys, which no chosen set of keys can make slow),
// so reading one costs n log n. Everything else is nlohmann's basic_json.

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::json {

// The members in order, and each key's place among them. nlohmann reaches members through this
// class's own operations (never through the list's), and each keeps the index in step.
template <class Key, class T, class IgnoredLess = std::less<Key>,
    class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap : public std::vector<std::pair<const Key, T>, Allocator> {
public:
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using key_type = Key;
    using mapped_type = T;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;
    using value_type = typename Container::value_type;
    // Transparent: nlohmann then looks members up by any text without making a key of it.
    using key_compare = std::equal_to<>;

    IndexedOrderedMap() = default;
    explicit IndexedOrderedMap(const Allocator& allocator)
        : Container(allocator)
    {
    }
    template <class It>
    IndexedOrderedMap(It first, It last, const Allocator& allocator = Allocator())
        : Container(allocator)
    {
        insert(first, last);
    }
    IndexedOrderedMap(std::initializer_list<value_type> members, const Allocator& allocator = Allocator())
        : Container(allocator)
    {
        insert(members.begin(), members.end());
    }

    // A key already there keeps its place and its value.
    template <class KeyType> std::pair<iterator, bool> emplace(KeyType&& key, T&& value)
    {
        const auto found = m_places.lower_bound(key);
        if (found != m_places.end() && !(m_places.key_comp()(key, found->first)))
            return { this->begin() + std::ptrdiff_t(found->second), false };
        Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(value));
        m_places.emplace_hint(found, this->back().first, this->size() - 1);
        return { std::prev(this->end()), true };
    }
    std::pair<iterator, bool> emplace(const key_type& key, T&& value)
    {
        return emplace<const key_type&>(key, std::move(value));
    }

    template <class KeyType> T& operator[](KeyType&& key)
    {
        return emplace(std::forward<KeyType>(key), T {}).first->second;
    }
    T& operator[](const key_type& key) { return emplace(key, T {}).first->second; }
    template <class KeyType> const T& operator[](KeyType&& key) const { return at(std::forward<KeyType>(key)); }

    template <class KeyType> T& at(KeyType&& key)
    {
        const auto found = find(std::forward<KeyType>(key));
        if (found == this->end())
            throw std::out_of_range("key not found");
        return found->second;
    }
    template <class KeyType> const T& at(KeyType&& key) const
    {
        const auto found = find(std::forward<KeyType>(key));
        if (found == this->end())
            throw std::out_of_range("key not found");
        return found->second;
    }

    template <class KeyType> iterator find(KeyType&& key)
    {
        const auto found = m_places.find(key);
        return found == m_places.end() ? this->end() : this->begin() + std::ptrdiff_t(found->second);
    }
    template <class KeyType> const_iterator find(KeyType&& key) const
    {
        const auto found = m_places.find(key);
        return found == m_places.end() ? this->end() : this->begin() + std::ptrdiff_t(found->second);
    }
    template <class KeyType> size_type count(KeyType&& key) const { return m_places.count(key); }

    template <class KeyType> size_type erase(KeyType&& key)
    {
        const auto found = find(std::forward<KeyType>(key));
        if (found == this->end())
            return 0;
        erase(found);
        return 1;
    }
    iterator erase(iterator position) { return erase(position, std::next(position)); }
    // The members after the erased ones move up, each to its new place in the index.
    iterator erase(iterator first, iterator last)
    {
        const auto offset = std::distance(this->begin(), first);
        const auto removed = std::distance(first, last);
        if (removed == 0)
            return first;
        for (auto it = first; it != last; ++it)
            m_places.erase(it->first);
        // A member's key is const: each is destroyed and made again in the place before.
        for (auto it = first; std::next(it, removed) != this->end(); ++it) {
            it->~value_type();
            new (&*it) value_type { std::move(*std::next(it, removed)) };
        }
        Container::resize(this->size() - size_type(removed));
        for (auto it = this->begin() + offset; it != this->end(); ++it)
            m_places.find(it->first)->second = size_type(std::distance(this->begin(), it));
        return this->begin() + offset;
    }

    std::pair<iterator, bool> insert(value_type&& member) { return emplace(member.first, std::move(member.second)); }
    std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, T(member.second)); }
    template <class It> void insert(It first, It last)
    {
        for (; first != last; ++first)
            emplace(first->first, T(first->second));
    }

    void clear() noexcept
    {
        Container::clear();
        m_places.clear();
    }

private:
    std::map<Key, size_type, std::less<>> m_places;
};

using OrderedJson = nlohmann::basic_json<IndexedOrderedMap>;

} // namespace platform::json
