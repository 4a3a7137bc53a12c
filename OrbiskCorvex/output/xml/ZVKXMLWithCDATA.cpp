#include "ZVKXMLWithCDATA.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

const char kZVKXMLAttributesKey[] = "__attributes";
const char kZVKXMLTextKey[] = "__text";
const char kZVKXMLCommentsKey[] = "__comments";
const char kZVKXMLNameKey[] = "__name";

namespace {

constexpr std::string_view kCDATAOpening = "<![CDATA[";

bool beginsCDATA(const std::string& text)
{
    return text.starts_with(kCDATAOpening);
}

std::string join(const std::vector<std::string>& pieces)
{
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += '\n';
        out += pieces[i];
    }
    return out;
}

std::string textOrEscaped(const std::string& text)
{
    return beginsCDATA(text) ? text : ZVKXMLEscapedString(text);
}

} // namespace

std::string ZVKXMLEscapedString(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string ZVKXMLTextForValue(const ZVKValue& value)
{
    if (const std::string* text = value.toString())
        return *text;
    if (value.isBool())
        return *value.toBool() ? "1" : "0";
    if (value.isInteger())
        return std::to_string(*value.toInteger());
    if (value.isDouble()) {
        const double number = *value.toDouble();
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15)
            return std::to_string(static_cast<long long>(number));
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        return std::string(buffer, result.ptr);
    }
    return {};
}

std::string ZVKInnerXMLWithCDATA(const ZVKDictionary& node)
{
    std::vector<std::string> pieces;
    if (const ZVKValue::Array* comments = node.value(kZVKXMLCommentsKey).toArray()) {
        for (const ZVKValue& comment : *comments)
            pieces.push_back("<!--" + ZVKXMLEscapedString(ZVKXMLTextForValue(comment)) + "-->");
    }
    for (const auto& [key, value] : node) {
        if (key == kZVKXMLAttributesKey || key == kZVKXMLTextKey || key == kZVKXMLCommentsKey || key == kZVKXMLNameKey)
            continue;
        pieces.push_back(ZVKXMLStringForNode(value, key));
    }
    if (const ZVKValue* text = node.find(kZVKXMLTextKey))
        pieces.push_back(textOrEscaped(ZVKXMLTextForValue(*text)));
    return join(pieces);
}

std::string ZVKXMLStringForNode(const ZVKValue& node, const std::string& name)
{
    if (const ZVKValue::Array* list = node.toArray()) {
        std::vector<std::string> pieces;
        for (const ZVKValue& entry : *list)
            pieces.push_back(ZVKXMLStringForNode(entry, name));
        return join(pieces);
    }
    if (const ZVKDictionary* dictionary = node.toDictionary()) {
        std::string attributes;
        if (const ZVKDictionary* attributeMap = dictionary->value(kZVKXMLAttributesKey).toDictionary()) {
            for (const auto& [attributeName, attributeValue] : *attributeMap) {
                const std::string text = ZVKXMLTextForValue(attributeValue);
                if (beginsCDATA(text))
                    attributes += " " + attributeName + "=\"" + text + "\"";
                else
                    attributes += " " + ZVKXMLEscapedString(attributeName) + "=\"" + ZVKXMLEscapedString(text) + "\"";
            }
        }
        const std::string inner = ZVKInnerXMLWithCDATA(*dictionary);
        if (inner.empty())
            return "<" + name + attributes + "/>";
        return "<" + name + attributes + ">" + inner + "</" + name + ">";
    }
    return "<" + name + ">" + textOrEscaped(ZVKXMLTextForValue(node)) + "</" + name + ">";
}
