#include "ZVKXMLDictionaryReader.h"

#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "ZVKXMLWithCDATA.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

namespace {

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Deep documents are refused rather than walked recursively without bound, and so are documents
// of more elements than any the engine writes (an actions stream of a million commands is one).
constexpr int kMaximumDepth = 256;
constexpr std::size_t kMaximumElements = 2000000;

// The keys of one element as they are read: a repeated child name appends to its list in place.
// Most elements have a few keys, looked up in order; many keys get an index.
class ElementEntries {
public:
    void set(std::string key, ZVKValue value)
    {
        if (const auto found = position(key)) {
            m_entries[*found] = { std::move(value), std::nullopt };
            return;
        }
        add(std::move(key), { std::move(value), std::nullopt });
    }
    void appendChild(const std::string& name, ZVKValue child)
    {
        if (const auto found = position(name)) {
            Pending& entry = m_entries[*found];
            // A child named like an attribute key replaces it, as a later set would.
            if (!entry.list)
                entry = { ZVKValue(), ZVKValue::Array {} };
            entry.list->push_back(std::move(child));
            return;
        }
        add(name, { ZVKValue(), ZVKValue::Array { std::move(child) } });
    }
    ZVKDictionary take()
    {
        std::vector<ZVKDictionary::Entry> entries;
        entries.reserve(m_keys.size());
        for (std::size_t i = 0; i < m_keys.size(); ++i) {
            Pending& entry = m_entries[i];
            entries.emplace_back(
                std::move(m_keys[i]), entry.list ? ZVKValue(std::move(*entry.list)) : std::move(entry.value));
        }
        return ZVKDictionary(std::move(entries));
    }

private:
    static constexpr std::size_t kIndexedFrom = 16;
    struct Pending {
        ZVKValue value;
        std::optional<ZVKValue::Array> list;
    };

    std::optional<std::size_t> position(const std::string& key) const
    {
        if (m_keys.size() < kIndexedFrom) {
            for (std::size_t i = 0; i < m_keys.size(); ++i) {
                if (m_keys[i] == key)
                    return i;
            }
            return std::nullopt;
        }
        const auto found = m_index.find(key);
        return found == m_index.end() ? std::nullopt : std::optional(found->second);
    }
    void add(std::string key, Pending entry)
    {
        m_keys.push_back(std::move(key));
        m_entries.push_back(std::move(entry));
        if (m_keys.size() == kIndexedFrom) {
            for (std::size_t i = 0; i < m_keys.size(); ++i)
                m_index.emplace(m_keys[i], i);
        } else if (m_keys.size() > kIndexedFrom) {
            m_index.emplace(m_keys.back(), m_keys.size() - 1);
        }
    }

    std::vector<std::string> m_keys;
    std::vector<Pending> m_entries;
    // Names come from the document: keyed, so that none can be chosen to share a hash.
    std::unordered_map<std::string, std::size_t, KeyedHash> m_index;
};

// Counted before anything is built: a refused document costs no more than its parse.
bool withinBounds(const pugi::xml_node& root)
{
    std::size_t elements = 0;
    int depth = 0;
    for (pugi::xml_node node = root; node;) {
        if (node.type() == pugi::node_element && (++elements > kMaximumElements || depth > kMaximumDepth))
            return false;
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            ++depth;
            continue;
        }
        while (node != root && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node == root)
            break;
        node = node.next_sibling();
    }
    return true;
}

ZVKValue elementValue(const pugi::xml_node& element)
{
    ElementEntries node;
    node.set(kZVKXMLNameKey, std::string(element.name()));
    bool hasStructure = false;
    for (const pugi::xml_attribute& attribute : element.attributes()) {
        node.set("_" + std::string(attribute.name()), std::string(attribute.value()));
        hasStructure = true;
    }
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
            continue;
        }
        if (child.type() != pugi::node_element)
            continue;
        hasStructure = true;
        node.appendChild(child.name(), elementValue(child));
    }
    text = trimmed(text);
    if (!hasStructure && !text.empty())
        return ZVKValue(std::move(text));
    if (!text.empty())
        node.set(kZVKXMLTextKey, std::move(text));
    return ZVKValue(node.take());
}

} // namespace

std::optional<ZVKDictionary> ZVKXMLDictionaryReader::dictionaryWithXMLString(std::string_view text)
{
    pugi::xml_document document;
    const auto parsed = document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return std::nullopt;
    const pugi::xml_node root = document.document_element();
    if (!root)
        return std::nullopt;
    if (!withinBounds(root))
        return std::nullopt;
    const ZVKValue value = elementValue(root);
    if (const ZVKDictionary* dictionary = value.toDictionary())
        return *dictionary;
    // A root holding only text is still an element.
    ZVKDictionary node;
    node.set(kZVKXMLNameKey, std::string(root.name()));
    node.set(kZVKXMLTextKey, *value.toString());
    return node;
}
