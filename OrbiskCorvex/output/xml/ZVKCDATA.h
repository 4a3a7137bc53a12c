#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <memory>
#include <optional>
#include <string>

// A text that is written into XML as a CDATA section: either plain text, wrapped when asked for
// its section, or a whole section, unwrapped once when asked for its text.
class ZVK_EXPORT ZVKCDATA {
public:
    // Plain text unless `value` is a whole CDATA section.
    static std::shared_ptr<ZVKCDATA> newWithValue(const std::string& value);
    static std::shared_ptr<ZVKCDATA> newWithText(const std::string& text);
    // Null unless `section` is a whole CDATA section.
    static std::shared_ptr<ZVKCDATA> newWithCDATAString(const std::string& section);
    ZVKCDATA(std::string value, bool isText);

    // Present, beginning with "<![CDATA[" and ending with "]]>".
    static bool isValidCDATAString(const std::optional<std::string>& text);
    // The part between the markers of a whole section; nothing otherwise.
    static std::optional<std::string> stringFromCDATAString(const std::optional<std::string>& text);

    // The plain text; a stored section is unwrapped on first use.
    const std::string& text();
    // The section. A "]]>" inside plain text is split across two sections, so the text survives.
    std::string cdataString() const;
    std::string description() const;
    bool isText() const { return m_isText; }

private:
    std::string m_internalValue;
    bool m_isText;
};
