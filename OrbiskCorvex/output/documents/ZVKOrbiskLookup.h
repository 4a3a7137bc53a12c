#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"

#include <optional>
#include <string>

// Lookups on parsed XML dictionaries, where a value may be the thing itself, a list whose first
// element is it, or an element dictionary whose "__text" is it.
enum class ZVKObjectKind {
    String,
    Number,
    Dictionary,
};

// The value when it is of the kind, else the same lookup on a list's first element or an element's
// "__text"; null otherwise.
ZVK_EXPORT const ZVKValue* ZVKTypeFromObject(const ZVKValue& object, ZVKObjectKind kind);
ZVK_EXPORT std::optional<std::string> ZVKStringFromObject(const ZVKValue& object);
// A number, or a text's leading decimal value (0 for text that is not a number). Texts read the
// same in every locale.
ZVK_EXPORT std::optional<double> ZVKNumberFromObject(const ZVKValue& object);
// A number, or a text that is one decimal number as a whole (blanks around it aside); nothing for
// any other text, so that "-5s" or "abc" cannot pass for a value.
ZVK_EXPORT std::optional<double> ZVKDecimalNumberFromObject(const ZVKValue& object);
ZVK_EXPORT const ZVKDictionary* ZVKDictionaryFromObject(const ZVKValue& object);
