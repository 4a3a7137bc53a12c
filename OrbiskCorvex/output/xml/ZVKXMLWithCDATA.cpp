/*
 * Turns nested dictionaries, lists and plain values into XML text by appending to a single output
 * string. The node writer emits the tags and attributes and hands a dictionary's contents to the
 * inner writer, which calls the node writer again for each child. Plain values become text through
 * one conversion function, and that text is escaped unless it already begins a CDATA section.
 */
#include "ZVKXMLWithCDATA.h"

#include <charconv>
#include <cmath>
#include <string_view>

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

// Existing entities are not recognised: "&amp;" comes out as "&amp;amp;", so a text must pass
// through here once only. Both quote characters are replaced too, which lets attribute values
// share this function with element text.
void appendEscaped(std::string& out, std::string_view text)
{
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
}

void appendTextOrEscaped(std::string& out, const std::string& text)
{
    if (beginsCDATA(text))
        out += text;
    else
        appendEscaped(out, text);
}

// The pieces of one level are joined by line feeds. Everything is appended to one text, so that
// a large document is written in time linear in its length, without copies of its parts.
class Pieces {
public:
    explicit Pieces(std::string& out)
        : m_out(out)
    {
    }
    std::string& next()
    {
        // The line feed goes before each piece but the first, so a level without pieces adds
        // nothing. appendNode relies on that to detect an empty element.
        if (!m_first)
            m_out += '\n';
        m_first = false;
        return m_out;
    }

private:
    std::string& m_out;
    bool m_first = true;
};

// Declared ahead because appendNode and appendInner call each other; the recursion goes as deep as
// the value nests.
void appendNode(std::string& out, const ZVKValue& node, const std::string& name);

void appendInner(std::string& out, const ZVKDictionary& node)
{
    Pieces pieces(out);
    if (const ZVKValue::Array* comments = node.value(kZVKXMLCommentsKey).toArray()) {
        for (const ZVKValue& comment : *comments) {
            std::string& piece = pieces.next();
            piece += "<!--";
            // Escaping turns ">" into "&gt;", so the text cannot close the comment early. A CDATA
            // section gets no exemption here.
            appendEscaped(piece, ZVKXMLTextForValue(comment));
            piece += "-->";
        }
    }
    for (const auto& [key, value] : node) {
        // These keys are not children. The tag's name comes from the caller's argument, so the one
        // stored in the dictionary is not consulted.
        if (key == kZVKXMLAttributesKey || key == kZVKXMLTextKey || key == kZVKXMLCommentsKey || key == kZVKXMLNameKey)
            continue;
        appendNode(pieces.next(), value, key);
    }
    if (const ZVKValue* text = node.find(kZVKXMLTextKey))
        appendTextOrEscaped(pieces.next(), ZVKXMLTextForValue(*text));
}

void appendNode(std::string& out, const ZVKValue& node, const std::string& name)
{
    if (const ZVKValue::Array* list = node.toArray()) {
        Pieces pieces(out);
        // The list has no tag of its own: "x" and "y" under the name "a" give "<a>x</a>" and
        // "<a>y</a>" on two lines.
        for (const ZVKValue& entry : *list)
            appendNode(pieces.next(), entry, name);
        return;
    }
    out += '<';
    out += name;
    if (const ZVKDictionary* dictionary = node.toDictionary()) {
        if (const ZVKDictionary* attributeMap = dictionary->value(kZVKXMLAttributesKey).toDictionary()) {
            for (const auto& [attributeName, attributeValue] : *attributeMap) {
                const std::string text = ZVKXMLTextForValue(attributeValue);
                out += ' ';
                if (beginsCDATA(text)) {
                    out += attributeName;
                    out += "=\"";
                    out += text;
                } else {
                    appendEscaped(out, attributeName);
                    out += "=\"";
                    appendEscaped(out, text);
                }
                out += '"';
            }
        }
        out += '>';
        // An offset stays valid when the string reallocates while the contents are appended.
        const std::size_t innerStart = out.size();
        appendInner(out, *dictionary);
        // Nothing was added, so the last character is still the ">" of the opening tag: "<a>"
        // becomes "<a/" and then "<a/>". An empty "__text" ends here as well, while an empty plain
        // value takes the other branch and gives "<a></a>".
        if (out.size() == innerStart) {
            out.back() = '/';
            out += '>';
            return;
        }
    } else {
        out += '>';
        appendTextOrEscaped(out, ZVKXMLTextForValue(node));
    }
    out += "</";
    out += name;
    out += '>';
}

} // namespace

std::string ZVKXMLEscapedString(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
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
        // Below 1e15 a whole number fits long long, so the cast is exact: 3.0 gives "3". Other
        // values take the shortest form that reads back as the same double: 2.5 gives "2.5" and
        // 1e15 gives "1e+15".
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15)
            return std::to_string(static_cast<long long>(number));
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        return std::string(buffer, result.ptr);
    }
    // A value that is neither text, boolean, integer nor double has no text form and yields an
    // empty string.
    return {};
}

std::string ZVKInnerXMLWithCDATA(const ZVKDictionary& node)
{
    std::string out;
    appendInner(out, node);
    return out;
}

std::string ZVKXMLStringForNode(const ZVKValue& node, const std::string& name)
{
    std::string out;
    appendNode(out, node, name);
    return out;
}
