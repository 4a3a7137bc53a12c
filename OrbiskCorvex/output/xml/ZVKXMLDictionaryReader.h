#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"

#include <optional>
#include <string_view>

// Reads XML into the engine's dictionary shape: an element is a dictionary with its name under
// "__name", each attribute as text under "_" + its name, each child element as a list under its
// name (even when it occurs once); a child holding only text is that text, and text beside
// children or attributes is under "__text"; an empty element is a dictionary holding its name. White space around texts
// is trimmed and white space between elements dropped. Nothing when the text is not well-formed XML,
// nests deeper than 256 elements or holds more than two million of them. Time is linear in the text.
class ZVK_EXPORT ZVKXMLDictionaryReader {
public:
    static std::optional<ZVKDictionary> dictionaryWithXMLString(std::string_view text);
};
