#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace kalvo {

// The kit's fixed colours. Hexadecimal texts are read as AppKit reads them (device RGB); the
// named colours are built once on first use.
class Colors {
public:
    // Trims blanks, then '#' on both ends; needs exactly 6 or 8 characters; reads the longest
    // hexadecimal prefix ("0x" accepted, no sign) and ignores the rest. None for unusable text.
    static std::optional<QColor> fromHex(const QString& text);
    // fromHex, or red when the text cannot be read.
    static QColor fromHexOrRed(const QString& text);
    // Red, green and blue all `level`.
    static QColor gray(qreal level, qreal alpha);
    // "#RRGGBBAA", upper case, components rounded half away from zero.
    static QString codedText(const QColor& color);

    // AppKit's standard colours as the kit uses them.
    static QColor white();
    static QColor black();
    static QColor red();
    static QColor blue();
    static QColor systemGray();
    static QColor lightGray();
    static QColor darkGray();
    static QColor clear();

    static const QColor& translucentBlack();
    static const QColor& opaqueWhite();
    static const QColor& silver();
    static const QColor& mediumGray();
    static const QColor& charcoal();
    static const QColor& coral();
    static const QColor& signalGreen();
    static const QColor& signalRed();
    static const QColor& nearBlack();
    static const QColor& violet();

    // Two-colour lists for symbol palettes: primary layer first, secondary second.
    static const QList<QColor>& normalSymbolColors();
    static const QList<QColor>& hoveredSymbolColors();
    static const QList<QColor>& selectedSymbolColors();
    static const QList<QColor>& disabledSymbolColors();
    static const QList<QColor>& overlaySymbolColors();
};

} // namespace kalvo
