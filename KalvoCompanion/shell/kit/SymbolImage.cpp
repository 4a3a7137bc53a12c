/*
 * Loads an SVG icon from the Qt resources by name and colours it when drawn by writing fill and
 * stroke attributes into its text. The constructor keeps the loaded bytes and render edits a copy
 * of them, so one object can be drawn with different palettes. The fallback for a missing name is
 * chosen at construction, not at drawing.
 */
#include "SymbolImage.h"

#include "platform/core/Logger.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// Q_INIT_RESOURCE cannot be used inside a namespace, so this function stands outside kalvo.
static void initSymbolResources()
{
    Q_INIT_RESOURCE(symbols);
}

namespace kalvo {

namespace {

const platform::Logger& logger()
{
    static const platform::Logger instance("SymbolImage");
    return instance;
}

QString resourcePath(const QString& name)
{
    return QStringLiteral(":/symbols/%1.svg").arg(name);
}

QByteArray load(const QString& name)
{
    // The comma expression registers the resources once, on the first load, before a path under
    // them is opened.
    static const bool initialised = (initSymbolResources(), true);
    (void)initialised;
    QFile file(resourcePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray paint(QByteArray svg, const char* group, const QColor& color)
{
    // The marker includes the closing quote of the id, so a longer id that starts the same does
    // not match. HexRgb drops the alpha, which is why it goes into separate attributes:
    // QColor(255, 0, 0, 128) gives #ff0000 with opacity 0.5020.
    const QByteArray marker = QByteArray("<g id=\"") + group + "\"";
    const QByteArray replacement = marker + " fill=\"" + color.name(QColor::HexRgb).toLatin1() + "\" stroke=\""
        + color.name(QColor::HexRgb).toLatin1() + "\" fill-opacity=\"" + QByteArray::number(color.alphaF(), 'f', 4)
        + "\" stroke-opacity=\"" + QByteArray::number(color.alphaF(), 'f', 4) + "\"";
    return svg.replace(marker, replacement);
}

} // namespace

SymbolImage::SymbolImage(const QString& name)
    : m_name(name)
{
    m_svg = load(name);
    m_resolvedName = name;
    if (m_svg.isEmpty()) {
        logger().logError(QStringLiteral("No symbol named \"%1\"; drawing x.circle instead").arg(name));
        m_resolvedName = QStringLiteral("x.circle");
        m_svg = load(m_resolvedName);
    }
}

bool SymbolImage::exists(const QString& name)
{
    return !load(name).isEmpty();
}

QImage SymbolImage::render(int pixelSize, const QList<QColor>& palette) const
{
    QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // With no icon data or no pixels the image goes back as it is, before a painter is opened on
    // it.
    if (m_svg.isEmpty() || pixelSize <= 0)
        return image;
    const QColor primary = palette.isEmpty() ? QColor(Qt::black) : palette.at(0);
    const QColor secondary = palette.size() > 1 ? palette.at(1) : primary;
    QSvgRenderer renderer(paint(paint(m_svg, "primary", primary), "secondary", secondary));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixelSize, pixelSize));
    return image;
}

} // namespace kalvo
