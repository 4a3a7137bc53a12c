/*
 * Holds one string in either of two forms, plain text or a whole CDATA section, with a flag
 * telling which. The factories choose the form and the accessors convert to the one asked for.
 * Reading the text changes the stored form for good, whereas producing the section leaves the
 * object as it was.
 */
#include "ZVKCDATA.h"

#include <string_view>

namespace {
constexpr std::string_view kOpening = "<![CDATA[";
constexpr std::string_view kClosing = "]]>";
} // namespace

ZVKCDATA::ZVKCDATA(std::string value, bool isText)
    : m_internalValue(std::move(value))
    , m_isText(isText)
{
}

std::shared_ptr<ZVKCDATA> ZVKCDATA::newWithValue(const std::string& value)
{
    return std::make_shared<ZVKCDATA>(value, !isValidCDATAString(value));
}

std::shared_ptr<ZVKCDATA> ZVKCDATA::newWithText(const std::string& text)
{
    return std::make_shared<ZVKCDATA>(text, true);
}

std::shared_ptr<ZVKCDATA> ZVKCDATA::newWithCDATAString(const std::string& section)
{
    if (!isValidCDATAString(section))
        return nullptr;
    return std::make_shared<ZVKCDATA>(section, false);
}

bool ZVKCDATA::isValidCDATAString(const std::optional<std::string>& text)
{
    // The length test demands 9 + 3 = 12 characters, so the subtraction in stringFromCDATAString
    // cannot go below zero.
    return text && text->size() >= kOpening.size() + kClosing.size() && text->starts_with(kOpening)
        && text->ends_with(kClosing);
}

std::optional<std::string> ZVKCDATA::stringFromCDATAString(const std::optional<std::string>& text)
{
    if (!isValidCDATAString(text))
        return std::nullopt;
    return text->substr(kOpening.size(), text->size() - kOpening.size() - kClosing.size());
}

const std::string& ZVKCDATA::text()
{
    // The flag changes together with the value, so a second call does not unwrap again.
    if (!m_isText) {
        m_internalValue = stringFromCDATAString(m_internalValue).value_or(std::string());
        m_isText = true;
    }
    return m_internalValue;
}

std::string ZVKCDATA::cdataString() const
{
    if (!m_isText)
        return m_internalValue;
    // "]]>" would end the section early: close after "]]" and reopen before ">".
    std::string body;
    size_t from = 0;
    // For "a]]>b" the marker is found at 1 and the search resumes at 4, giving
    // "<![CDATA[a]]]]><![CDATA[>b]]>".
    for (size_t at; (at = m_internalValue.find(kClosing, from)) != std::string::npos; from = at + kClosing.size())
        body += m_internalValue.substr(from, at - from) + "]]]]><![CDATA[>";
    body += m_internalValue.substr(from);
    return std::string(kOpening) + body + std::string(kClosing);
}

std::string ZVKCDATA::description() const
{
    return "<ZVKCDATA> " + cdataString();
}
