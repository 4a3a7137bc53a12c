/*
 * Reads colours from hexadecimal text, writes them back as text and supplies the fixed colours and
 * symbol colour lists. fromHex() trims the text, checks its length and passes it to scanHex(),
 * then splits the number into components. Functions returning a reference hand out function-local
 * statics, so a list that uses another named colour has it built on demand, whatever the order of
 * calls.
 */
#include "Colors.h"

#include <cmath>

namespace kalvo {

namespace {

bool isBlank(QChar c)
{
    return c.isSpace() || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
}

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Like NSScanner's scanHexLongLong: leading blanks skipped, optional "0x"/"0X", then the
// longest run of hex digits; overflow saturates.
std::optional<quint64> scanHex(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    // The prefix is skipped only when a hex digit follows it. Otherwise "0xZZ" is read as the
    // digit 0 and scanning stops at the x.
    if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') && i + 2 < text.size()
        && hexDigit(text[i + 2]) >= 0)
        i += 2;
    quint64 value = 0;
    bool any = false;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0)
            break;
        any = true;
        // A value above this limit has its top four bits in use, and the shift below would push
        // them out. Eight digits from fromHex() never get that far.
        if (value > (~quint64(0) >> 4))
            overflow = true;
        value = (value << 4) | quint64(digit);
    }
    // Without a single digit there is no number, which is different from reading 0.
    if (!any)
        return std::nullopt;
    return overflow ? ~quint64(0) : value;
}

int roundedComponent(float component)
{
    // The component is scaled from 0..1 to 0..255: 0.5 gives 127.5, which rounds to 128.
    return int(std::round(double(component) * 255.0));
}

} // namespace

std::optional<QColor> Colors::fromHex(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start]))
        ++start;
    while (end > start && isBlank(text[end - 1]))
        --end;
    // Blanks go first, then the signs, so " #EF8063 " leaves six characters. A blank after the
    // sign stays and counts towards the length, so "# EF8063" is rejected.
    while (start < end && text[start] == u'#')
        ++start;
    while (end > start && text[end - 1] == u'#')
        --end;
    const QString hex = text.mid(start, end - start);
    // The length is checked before any prefix is skipped: "0x1234" passes as six characters and
    // yields red 0, green 0x12 and blue 0x34.
    if (hex.size() != 6 && hex.size() != 8)
        return std::nullopt;
    const auto number = scanHex(hex);
    if (!number)
        return std::nullopt;
    // Scanning may have stopped early, and the digits read then fill the low end: "12GGGG" gives
    // 0x12, so only blue is set.
    const quint64 n = *number;
    int r, g, b, a;
    if (hex.size() == 6) {
        r = int((n >> 16) & 0xFF);
        g = int((n >> 8) & 0xFF);
        b = int(n & 0xFF);
        a = 255;
    } else {
        // With eight characters the alpha is in the lowest byte, so each colour component sits
        // eight bits higher than in the six-character form.
        r = int((n >> 24) & 0xFF);
        g = int((n >> 16) & 0xFF);
        b = int((n >> 8) & 0xFF);
        a = int(n & 0xFF);
    }
    return QColor::fromRgbF(float(r / 255.0), float(g / 255.0), float(b / 255.0), float(a / 255.0));
}

QColor Colors::fromHexOrRed(const QString& text)
{
    return fromHex(text).value_or(red());
}

QColor Colors::gray(qreal level, qreal alpha)
{
    return QColor::fromRgbF(float(level), float(level), float(level), float(alpha));
}

QString Colors::codedText(const QColor& color)
{
    // Converted first so that colours held in another model, such as HSV, yield red, green and
    // blue.
    const QColor rgb = color.toRgb();
    // Each component is padded to two digits, so 10 becomes "0A" and the text keeps its nine
    // characters.
    const auto part
        = [](float c) { return QStringLiteral("%1").arg(roundedComponent(c), 2, 16, QLatin1Char('0')).toUpper(); };
    return QLatin1Char('#') + part(rgb.redF()) + part(rgb.greenF()) + part(rgb.blueF()) + part(rgb.alphaF());
}

QColor Colors::white()
{
    return QColor::fromRgbF(1, 1, 1, 1);
}
QColor Colors::black()
{
    return QColor::fromRgbF(0, 0, 0, 1);
}
QColor Colors::red()
{
    return QColor::fromRgbF(1, 0, 0, 1);
}
QColor Colors::blue()
{
    return QColor::fromRgbF(0, 0, 1, 1);
}
QColor Colors::systemGray()
{
    return gray(0.5, 1);
}
QColor Colors::lightGray()
{
    // Two thirds of 255 is 170, so codedText() writes AA for each colour component.
    return gray(2.0 / 3.0, 1);
}
QColor Colors::darkGray()
{
    // One third of 255 is 85, written as 55.
    return gray(1.0 / 3.0, 1);
}
QColor Colors::clear()
{
    return QColor::fromRgbF(0, 0, 0, 0);
}

const QColor& Colors::translucentBlack()
{
    // Black at 60 percent opacity; codedText() gives #00000099, since 0.6 * 255 is 153.
    static const QColor color = gray(0, 0.6);
    return color;
}

const QColor& Colors::opaqueWhite()
{
    static const QColor color = gray(1, 1);
    return color;
}

const QColor& Colors::silver()
{
    static const QColor color = fromHexOrRed(QStringLiteral("C0C0C0"));
    return color;
}

const QColor& Colors::mediumGray()
{
    static const QColor color = fromHexOrRed(QStringLiteral("808080"));
    return color;
}

const QColor& Colors::charcoal()
{
    static const QColor color = fromHexOrRed(QStringLiteral("505050"));
    return color;
}

const QColor& Colors::coral()
{
    static const QColor color = fromHexOrRed(QStringLiteral("#EF8063"));
    return color;
}

const QColor& Colors::signalGreen()
{
    // The float divisors keep the division from being done in integers, which would turn each of
    // these components into 0.
    static const QColor color = QColor::fromRgbF(37 / 255.f, 144 / 255.f, 25 / 255.f, 1);
    return color;
}

const QColor& Colors::signalRed()
{
    static const QColor color = QColor::fromRgbF(1, 68 / 255.f, 58 / 255.f, 1);
    return color;
}

const QColor& Colors::nearBlack()
{
    static const QColor color = fromHexOrRed(QStringLiteral("1A1A1A"));
    return color;
}

const QColor& Colors::violet()
{
    static const QColor color = QColor::fromRgbF(171 / 255.f, 75 / 255.f, 227 / 255.f, 1);
    return color;
}

const QList<QColor>& Colors::normalSymbolColors()
{
    static const QList<QColor> colors { charcoal(), white() };
    return colors;
}

const QList<QColor>& Colors::hoveredSymbolColors()
{
    static const QList<QColor> colors { darkGray(), mediumGray() };
    return colors;
}

const QList<QColor>& Colors::selectedSymbolColors()
{
    static const QList<QColor> colors { red(), white() };
    return colors;
}

const QList<QColor>& Colors::disabledSymbolColors()
{
    static const QList<QColor> colors { charcoal(), silver() };
    return colors;
}

const QList<QColor>& Colors::overlaySymbolColors()
{
    // Both layers are translucent, so whatever lies behind the symbol shows through.
    static const QList<QColor> colors { translucentBlack(), gray(1, 0.75) };
    return colors;
}

} // namespace kalvo
