#pragma once

// Text-attribute dictionaries between platform objects and storable values: the foreground
// colour as "#rrggbbaa" text, the font as {"font": name, "fontSize": points}. Each conversion
// acts only when the dictionary holds its attribute and replaces it in place; a value it
// cannot convert removes the attribute.
#include "OrbiskCorvex/core/ZVKExport.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

ZVK_EXPORT extern const char ZVKForegroundColorAttributeName[]; // "NSColor"
ZVK_EXPORT extern const char ZVKFontAttributeName[]; // "NSFont"
ZVK_EXPORT extern const char ZVKFontInfoNameKey[]; // "font"
ZVK_EXPORT extern const char ZVKFontInfoSizeKey[]; // "fontSize"

// The fourth letter of these four names is the Cyrillic capital Es (U+0421); callers use them
// as named. ASCII spellings follow.
ZVK_EXPORT void zvkСonvertHexStringToForegroundColor(QVariantMap& attributes);
ZVK_EXPORT void zvkСonvertForegroundColorToHexString(QVariantMap& attributes);
ZVK_EXPORT void zvkСonvertInfoToFont(QVariantMap& attributes);
ZVK_EXPORT void zvkСonvertFontToInfo(QVariantMap& attributes);
ZVK_EXPORT void zvkConvertHexStringToForegroundColor(QVariantMap& attributes);
ZVK_EXPORT void zvkConvertForegroundColorToHexString(QVariantMap& attributes);
ZVK_EXPORT void zvkConvertInfoToFont(QVariantMap& attributes);
ZVK_EXPORT void zvkConvertFontToInfo(QVariantMap& attributes);

// Whether a font family of that exact name is installed (fontconfig).
ZVK_EXPORT bool ZVKFontFamilyExists(const QString& family);

// Calls the receiver's invokable method `selector` with `objects` as its arguments (in order)
// after `delay` seconds, on the receiver's thread's event loop. The arguments are copied now.
// Nothing happens when the receiver has no such method taking that many arguments.
ZVK_EXPORT void performSelectorWithObjectsAfterDelay(
    QObject* receiver, const char* selector, const QVariantList& objects, double delay);
