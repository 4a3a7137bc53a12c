#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"

#include <string>

// XML text from node dictionaries shaped as the XML dictionary reader gives them:
// "__attributes" (a dictionary of attribute values), "__text", "__comments" (a list of texts);
// every other key is a child element of that name whose value is a node dictionary, a list
// (the element repeated per entry) or any other value (an element holding its text).
// Values are escaped, except texts that begin with "<![CDATA[", which pass through unchanged.

ZVK_EXPORT extern const char kZVKXMLAttributesKey[]; // "__attributes"
ZVK_EXPORT extern const char kZVKXMLTextKey[]; // "__text"
ZVK_EXPORT extern const char kZVKXMLCommentsKey[]; // "__comments"
ZVK_EXPORT extern const char kZVKXMLNameKey[]; // "__name"

// The XML of the dictionary's contents; pieces joined by single line feeds.
ZVK_EXPORT std::string ZVKInnerXMLWithCDATA(const ZVKDictionary& node);
// The XML of one node under `name`.
ZVK_EXPORT std::string ZVKXMLStringForNode(const ZVKValue& node, const std::string& name);
// The five predefined entities in place of & < > " '.
ZVK_EXPORT std::string ZVKXMLEscapedString(const std::string& text);
// A value's text form: texts unchanged, numbers in their shortest decimal form (whole numbers
// without a fraction), booleans "1"/"0".
ZVK_EXPORT std::string ZVKXMLTextForValue(const ZVKValue& value);
