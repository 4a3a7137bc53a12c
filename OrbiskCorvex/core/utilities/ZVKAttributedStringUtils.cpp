/*
 * Converts the colour and font entries of an attribute map between live objects and plain values:
 * hex text for a colour, a name-and-size map for a font. The converters edit the caller's map in
 * place and do nothing when the entry is absent. Going to live objects drops an entry that cannot
 * be converted, while going to plain values keeps it with a fallback. Further helpers look up
 * installed font families and call Qt methods by name after a delay.
 */
#include "OrbiskCorvex/core/utilities/ZVKAttributedStringUtils.h"

#include "OrbiskCorvex/core/drawing/ZVKColor.h"

#include <QColor>
#include <QFont>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>

#include <array>
#include <cmath>

#include <fontconfig/fontconfig.h>

const char ZVKForegroundColorAttributeName[] = "NSColor";
const char ZVKFontAttributeName[] = "NSFont";
const char ZVKFontInfoNameKey[] = "font";
const char ZVKFontInfoSizeKey[] = "fontSize";

void zvkСonvertHexStringToForegroundColor(QVariantMap& attributes)
{
    auto it = attributes.find(ZVKForegroundColorAttributeName);
    if (it == attributes.end())
        return;
    std::shared_ptr<ZVKColor> color;
    // Only non-empty text is tried, so an entry that already holds a QColor is erased; do not run
    // this twice on one map.
    if (it->typeId() == QMetaType::QString && !it->toString().isEmpty())
        color = ZVKColor::colorWithHexString(it->toString().toStdString());
    if (color)
        *it = QVariant::fromValue(color->systemColor());
    else
        attributes.erase(it);
}

void zvkСonvertForegroundColorToHexString(QVariantMap& attributes)
{
    auto it = attributes.find(ZVKForegroundColorAttributeName);
    if (it == attributes.end())
        return;
    // Anything but a colour converts as no colour: the clear colour's text.
    std::shared_ptr<ZVKColor> color;
    if (it->typeId() == QMetaType::QColor)
        color = ZVKColor::colorWithSystemColor(it->value<QColor>());
    if (!color)
        color = ZVKColor::clearColor();
    *it = QString::fromStdString(color->hexString());
}

void zvkСonvertInfoToFont(QVariantMap& attributes)
{
    auto it = attributes.find(ZVKFontAttributeName);
    if (it == attributes.end())
        return;
    if (it->typeId() != QMetaType::QVariantMap) {
        attributes.erase(it);
        return;
    }
    const auto info = it->toMap();
    const QString name = info.value(ZVKFontInfoNameKey).toString();
    const float size = info.value(ZVKFontInfoSizeKey).toFloat();
    // QFont accepts an unknown family and silently substitutes another, so the family is checked
    // first and the entry dropped if it is not installed.
    if (name.isEmpty() || !ZVKFontFamilyExists(name)) {
        attributes.erase(it);
        return;
    }
    QFont font(name);
    // A missing or non-positive size leaves the font at its default size.
    if (size > 0)
        font.setPointSizeF(size);
    *it = QVariant::fromValue(font);
}

void zvkСonvertFontToInfo(QVariantMap& attributes)
{
    auto it = attributes.find(ZVKFontAttributeName);
    if (it == attributes.end())
        return;
    QVariantMap info;
    if (it->typeId() == QMetaType::QFont) {
        const QFont font = it->value<QFont>();
        info.insert(ZVKFontInfoNameKey, font.family());
        // Qt reports -1 for a font sized in pixels; converting back then falls to the default
        // size.
        info.insert(ZVKFontInfoSizeKey, double(font.pointSizeF()));
    } else {
        // Without a name, this map makes the reverse conversion erase the entry.
        info.insert(ZVKFontInfoSizeKey, 0.0);
    }
    *it = info;
}

// The function called here is spelt with a Cyrillic "С" in "Сonvert", this one with a Latin "C";
// they are separate symbols, and a text search for one misses the other.
void zvkConvertHexStringToForegroundColor(QVariantMap& attributes)
{
    zvkСonvertHexStringToForegroundColor(attributes);
}

void zvkConvertForegroundColorToHexString(QVariantMap& attributes)
{
    zvkСonvertForegroundColorToHexString(attributes);
}

void zvkConvertInfoToFont(QVariantMap& attributes)
{
    zvkСonvertInfoToFont(attributes);
}

void zvkConvertFontToInfo(QVariantMap& attributes)
{
    zvkСonvertFontToInfo(attributes);
}

bool ZVKFontFamilyExists(const QString& family)
{
    if (family.isEmpty() || !FcInit())
        return false;
    const QByteArray name = family.toUtf8();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.constData()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    // Listing returns only fonts that fit the pattern, whereas a Fontconfig match would offer the
    // nearest substitute for a missing family.
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    const bool found = fonts && fonts->nfont > 0;
    if (fonts)
        FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

void performSelectorWithObjectsAfterDelay(
    QObject* receiver, const char* selector, const QVariantList& objects, double delay)
{
    if (!receiver || !selector || objects.size() > 10)
        return;
    const QMetaObject* meta = receiver->metaObject();
    QMetaMethod method;
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod candidate = meta->method(i);
        // The selector is a bare name without a signature. Overloads are told apart by argument
        // count alone, and the lowest index wins, so inherited methods come first.
        if (candidate.name() == selector && candidate.parameterCount() == objects.size()) {
            method = candidate;
            break;
        }
    }
    if (!method.isValid())
        return;
    // Each argument converted to the parameter's type now, so the call holds its own copies.
    QVariantList arguments;
    for (int i = 0; i < objects.size(); ++i) {
        QVariant argument = objects[i];
        const QMetaType type = method.parameterMetaType(i);
        // QVariant parameters take the value as it is; one failed conversion cancels the whole
        // call before anything is scheduled.
        if (type.id() != QMetaType::QVariant && argument.metaType() != type && !argument.convert(type))
            return;
        arguments.push_back(argument);
    }
    QPointer<QObject> guarded(receiver);
    // The delay is in seconds: 0.25 becomes 250 ms, and a negative one becomes 0. With the
    // receiver as context, the call runs in its thread and is dropped if it is destroyed first.
    QTimer::singleShot(int(std::lround(std::max(0.0, delay) * 1000)), receiver, [guarded, method, arguments] {
        if (!guarded)
            return;
        std::array<QGenericArgument, 10> args {};
        for (int i = 0; i < arguments.size(); ++i) {
            // A QVariant parameter needs the address of the variant itself, other types that of
            // the value inside it. Both point into the captured list, which outlives the direct
            // call.
            const bool variant = method.parameterMetaType(i).id() == QMetaType::QVariant;
            args[std::size_t(i)] = QGenericArgument(method.parameterTypeName(i).constData(),
                variant ? static_cast<const void*>(&arguments[i]) : arguments[i].constData());
        }
        method.invoke(guarded.data(), Qt::DirectConnection, args[0], args[1], args[2], args[3], args[4], args[5],
            args[6], args[7], args[8], args[9]);
    });
}
