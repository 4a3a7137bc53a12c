/*
 * Turns a QTextDocument into RTF bytes in one walk over its blocks and fragments. Each block
 * yields paragraph controls, and each valid fragment a brace-enclosed group of character controls
 * followed by its escaped text. Fonts and colours are collected in a shared Tables object during
 * that walk, and the body refers to them by index. Because RTF wants those tables ahead of the
 * text, the body is built first and the header is put in front of it at the end.
 */
#include "KalvoCompanion/lists/RtfWriter.h"

#include <QColor>
#include <QList>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <cmath>

namespace kalvo {

namespace {

// RTF measures lengths in twentieths of a point, so 12 becomes 240 and -4.5 becomes -90.
int twips(qreal points)
{
    return int(std::lround(points * 20));
}

// Indices into the font and colour tables, filled as the text is walked.
class Tables {
public:
    int font(const QString& family)
    {
        // An empty family would leave a nameless entry in the font table, so a fixed name stands
        // in.
        const QString name = family.isEmpty() ? QStringLiteral("Helvetica") : family;
        int index = int(m_fonts.indexOf(name));
        if (index < 0) {
            index = int(m_fonts.size());
            m_fonts.append(name);
        }
        return index;
    }
    // Colour indices start at 1: index 0 is the reader's default colour.
    int color(const QColor& color)
    {
        // rgb() drops the alpha, so colours that differ just in opacity share one entry. The first
        // colour stored returns 1.
        const QRgb rgb = color.rgb();
        int index = int(m_colors.indexOf(rgb));
        if (index < 0) {
            index = int(m_colors.size());
            m_colors.append(rgb);
        }
        return index + 1;
    }
    // Call this after the last font() and color() call; an index handed out later would have no
    // entry here. The lone semicolon after \colortbl is the empty entry 0, which is why stored
    // colours begin at 1.
    QByteArray header() const
    {
        QByteArray out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl";
        for (int i = 0; i < m_fonts.size(); ++i)
            out += "{\\f" + QByteArray::number(i) + "\\fnil " + escape(m_fonts[i]) + ";}";
        out += "}\n{\\colortbl;";
        for (QRgb rgb : m_colors)
            out += "\\red" + QByteArray::number(qRed(rgb)) + "\\green" + QByteArray::number(qGreen(rgb)) + "\\blue"
                + QByteArray::number(qBlue(rgb)) + ";";
        out += "}\n";
        return out;
    }

    static QByteArray escape(const QString& text)
    {
        QByteArray out;
        out.reserve(text.size());
        for (QChar c : text) {
            const ushort u = c.unicode();
            if (u == '\\' || u == '{' || u == '}') {
                out += '\\';
                out += char(u);
            } else if (u == '\t') {
                out += "\\tab ";
            } else if (u == QChar::LineSeparator || u == '\n') {
                out += "\\line ";
            } else if (u == QChar::Nbsp) {
                out += "\\~";
            } else if (u < 0x20) {
                // Other control characters have no place in RTF text.
            } else if (u < 0x80) {
                out += char(u);
            } else if (u >= 0xA0 && u <= 0xFF) {
                // Same byte in the ANSI code page: readers without Unicode support keep it too.
                out += "\\'" + QByteArray::number(u, 16);
            } else {
                // \u takes a signed 16-bit number; surrogate pairs are written as two escapes.
                out += "\\u" + QByteArray::number(int(int16_t(u))) + "?";
            }
        }
        return out;
    }

private:
    QStringList m_fonts;
    QList<QRgb> m_colors;
};

QByteArray paragraph(const QTextBlockFormat& format)
{
    // \pard resets paragraph properties, so nothing set for the previous block carries over.
    QByteArray out = "\\pard";
    const Qt::Alignment alignment = format.alignment() & Qt::AlignHorizontal_Mask;
    if (alignment & Qt::AlignHCenter)
        out += "\\qc";
    else if (alignment & Qt::AlignJustify)
        out += "\\qj";
    else if (alignment & (Qt::AlignRight))
        out += "\\qr";
    else
        out += "\\ql";
    // Each indent level adds 40 to the margin: no margin and indent 2 give 80, written as \li1600.
    const qreal left = format.leftMargin() + format.indent() * 40;
    if (left > 0)
        out += "\\li" + QByteArray::number(twips(left));
    // Tested against zero, not for being positive, because a negative value is a hanging first
    // line: -18 gives \fi-360.
    if (format.textIndent() != 0)
        out += "\\fi" + QByteArray::number(twips(format.textIndent()));
    if (format.topMargin() > 0)
        out += "\\sb" + QByteArray::number(twips(format.topMargin()));
    if (format.bottomMargin() > 0)
        out += "\\sa" + QByteArray::number(twips(format.bottomMargin()));
    return out + ' ';
}

// Opens a group that the caller must close with a brace after the text; the group keeps these
// settings from leaking into the next run.
QByteArray run(const QTextCharFormat& format, const QFont& defaultFont, Tables& tables)
{
    const QFont font = format.font();
    QByteArray out
        = "{\\f" + QByteArray::number(tables.font(font.family().isEmpty() ? defaultFont.family() : font.family()));
    // Zero or below means the font has no point size, for instance when it was set in pixels. \fs
    // counts half points, so 10.5 is written as \fs21.
    qreal size = font.pointSizeF();
    if (size <= 0)
        size = defaultFont.pointSizeF() > 0 ? defaultFont.pointSizeF() : 12;
    out += "\\fs" + QByteArray::number(int(std::lround(size * 2)));
    if (font.weight() >= QFont::DemiBold)
        out += "\\b";
    if (font.italic())
        out += "\\i";
    if (font.underline() || format.isAnchor())
        out += "\\ul";
    if (font.strikeOut())
        out += "\\strike";
    if (format.verticalAlignment() == QTextCharFormat::AlignSuperScript)
        out += "\\super";
    else if (format.verticalAlignment() == QTextCharFormat::AlignSubScript)
        out += "\\sub";
    if (format.hasProperty(QTextFormat::ForegroundBrush) && format.foreground().style() != Qt::NoBrush)
        out += "\\cf" + QByteArray::number(tables.color(format.foreground().color()));
    if (format.hasProperty(QTextFormat::BackgroundBrush) && format.background().style() != Qt::NoBrush)
        out += "\\chcbpat" + QByteArray::number(tables.color(format.background().color()));
    // The space ends the last control word and is swallowed by the reader. Without it, text
    // starting with 7 after \fs24 would read as \fs247.
    return out + ' ';
}

} // namespace

QByteArray RtfWriter::write(const QTextDocument& document)
{
    Tables tables;
    const QFont defaultFont = document.defaultFont();
    // Registered before any run so that the default font gets index 0, the one \deff0 names.
    tables.font(defaultFont.family());
    QByteArray body;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        body += paragraph(block.blockFormat());
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            body += run(fragment.charFormat(), defaultFont, tables);
            body += Tables::escape(fragment.text());
            body += '}';
        }
        // \par separates paragraphs, so the last block gets none and no empty paragraph is added
        // at the end.
        if (block.next().isValid())
            body += "\\par\n";
    }
    return tables.header() + body + "\n}\n";
}

} // namespace kalvo
