#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QString>

namespace kalvo {

// A symbol icon looked up by its symbol name ("mic.fill", "xmark.circle.fill"). Each icon has a
// primary and a secondary layer, painted at draw time in the colours of a palette: the first
// colour for the primary layer, the second for the secondary; one colour paints both.
// Unknown names fall back to "x.circle".
class SymbolImage {
public:
    SymbolImage() = default;
    explicit SymbolImage(const QString& name);

    static bool exists(const QString& name);

    bool isNull() const { return m_svg.isEmpty(); }
    // The name asked for, and the name of the icon actually drawn.
    const QString& name() const { return m_name; }
    const QString& resolvedName() const { return m_resolvedName; }
    QSizeF naturalSize() const { return { 24, 24 }; }

    // Renders at `pixelSize` (square), transparent background.
    QImage render(int pixelSize, const QList<QColor>& palette) const;

private:
    QString m_name;
    QString m_resolvedName;
    QByteArray m_svg;
};

} // namespace kalvo
