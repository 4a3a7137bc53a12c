/*
 * Finds a string, number or dictionary inside parsed XML values that may be wrapped in lists or
 * elements. One bounded loop does the unwrapping, and the typed lookups call it with the kind they
 * want, then convert what it found. The number lookups try a real number first and fall back to
 * text. Returned pointers point into the object passed in, so they are valid only as long as it
 * is.
 */
#include "ZVKOrbiskLookup.h"

#include "OrbiskCorvex/output/utilities/_ZVKDecimalText.h"
#include "OrbiskCorvex/output/xml/ZVKXMLWithCDATA.h"

namespace {

bool isKind(const ZVKValue& value, ZVKObjectKind kind)
{
    switch (kind) {
    case ZVKObjectKind::String:
        return value.toString() != nullptr;
    case ZVKObjectKind::Number:
        // A value that also reads as a bool is refused, so a flag does not pass for a number.
        return value.toDouble().has_value() && !value.toBool().has_value();
    case ZVKObjectKind::Dictionary:
        return value.toDictionary() != nullptr;
    }
    return false;
}

} // namespace

const ZVKValue* ZVKTypeFromObject(const ZVKValue& object, ZVKObjectKind kind)
{
    // Bounded: a list's first element or an element's text, a few levels at most in real files.
    const ZVKValue* value = &object;
    // Asked for a string, a list holding {"__text": "5"} takes two steps: its first element, then
    // that element's text.
    for (int depth = 0; depth < 64; ++depth) {
        // Tested before unwrapping, so a request for a dictionary gets the element itself and not
        // its text.
        if (isKind(*value, kind))
            return value;
        if (const ZVKValue::Array* list = value->toArray()) {
            if (list->empty())
                return nullptr;
            value = &list->front();
        } else if (const ZVKDictionary* element = value->toDictionary()) {
            value = element->find(kZVKXMLTextKey);
            if (!value)
                return nullptr;
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

std::optional<std::string> ZVKStringFromObject(const ZVKValue& object)
{
    const ZVKValue* value = ZVKTypeFromObject(object, ZVKObjectKind::String);
    return value ? std::optional<std::string>(*value->toString()) : std::nullopt;
}

std::optional<double> ZVKNumberFromObject(const ZVKValue& object)
{
    if (const ZVKValue* value = ZVKTypeFromObject(object, ZVKObjectKind::Number))
        return value->toDouble();
    // Nothing is returned only when neither a number nor a text is found.
    if (const auto text = ZVKStringFromObject(object))
        return _ZVKLeadingDecimal<double>(*text).value_or(0);
    return std::nullopt;
}

std::optional<double> ZVKDecimalNumberFromObject(const ZVKValue& object)
{
    if (const ZVKValue* value = ZVKTypeFromObject(object, ZVKObjectKind::Number))
        return value->toDouble();
    // The parse result is passed on without a default, so a caller can tell bad text from a real
    // 0.
    if (const auto text = ZVKStringFromObject(object))
        return _ZVKWholeDecimal<double>(*text);
    return std::nullopt;
}

const ZVKDictionary* ZVKDictionaryFromObject(const ZVKValue& object)
{
    const ZVKValue* value = ZVKTypeFromObject(object, ZVKObjectKind::Dictionary);
    return value ? value->toDictionary() : nullptr;
}
