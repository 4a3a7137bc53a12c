#include "ZVKXMLDictionaryReader.h"

#include "ZVKXMLWithCDATA.h"

#include <string>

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

// Deep documents are refused rather than walked recursively without bound.
constexpr int kMaximumDepth = 256;

std::optional<ZVKValue> elementValue(const pugi::xml_node& element, int depth)
{
    if (depth > kMaximumDepth)
        return std::nullopt;
    ZVKDictionary node;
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
        auto value = elementValue(child, depth + 1);
        if (!value)
            return std::nullopt;
        const std::string name = child.name();
        ZVKValue::Array list;
        if (const ZVKValue::Array* existing = node.value(name).toArray())
            list = *existing;
        list.push_back(std::move(*value));
        node.set(name, std::move(list));
    }
    text = trimmed(text);
    if (!hasStructure && !text.empty())
        return ZVKValue(std::move(text));
    if (!text.empty())
        node.set(kZVKXMLTextKey, std::move(text));
    return ZVKValue(std::move(node));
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
    auto value = elementValue(root, 0);
    if (!value)
        return std::nullopt;
    if (const ZVKDictionary* dictionary = value->toDictionary())
        return *dictionary;
    // A root holding only text is still an element.
    ZVKDictionary node;
    node.set(kZVKXMLNameKey, std::string(root.name()));
    node.set(kZVKXMLTextKey, *value->toString());
    return node;
}
