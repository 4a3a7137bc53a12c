#pragma once

#include <QByteArray>

class QTextDocument;

namespace kalvo {

// Writes formatted text as RTF 1.x: paragraphs with alignment, indents and spacing; runs with font,
// size, bold, italic, underline, strikethrough, super- and subscript, text and background colour.
// Latin-1 letters are written as code-page bytes, everything else beyond ASCII as \u escapes.
class RtfWriter {
public:
    static QByteArray write(const QTextDocument& document);
};

} // namespace kalvo
