#pragma once

#include "EdgeInsets.h"

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <cstdint>

namespace kalvo {

enum class RBTextVerticalAlignment : uint8_t {
    defaultAlignment = 0, // "default": the cell's usual title rectangle, text at its top
    top = 1,
    center = 2,
    bottom = 3,
};

// The geometry and look of one text field: where its text goes inside a frame. Only the left
// and right insets narrow the text area; top and bottom are ignored.
class RBTextFieldCell {
public:
    RBTextFieldCell();
    virtual ~RBTextFieldCell() = default;

    RBTextVerticalAlignment textVerticalAlignment() const { return m_textVerticalAlignment; }
    void setTextVerticalAlignment(RBTextVerticalAlignment alignment) { m_textVerticalAlignment = alignment; }
    const EdgeInsets& textInset() const { return m_textInset; }
    void setTextInset(const EdgeInsets& inset) { m_textInset = inset; }

    bool isBordered() const { return m_isBordered; }
    void setBordered(bool bordered) { m_isBordered = bordered; }
    bool isBezeled() const { return m_isBezeled; }
    void setBezeled(bool bezeled) { m_isBezeled = bezeled; }
    bool isEditable() const { return m_isEditable; }
    void setEditable(bool editable) { m_isEditable = editable; }
    bool usesSingleLineMode() const { return m_usesSingleLineMode; }
    void setUsesSingleLineMode(bool single) { m_usesSingleLineMode = single; }
    const QColor& textColor() const { return m_textColor; }
    void setTextColor(const QColor& color) { m_textColor = color; }

    // What the text is measured and drawn with.
    void setContent(const QString& text, const QFont& font)
    {
        m_text = text;
        m_font = font;
    }

    // The rectangle the text is drawn, edited and (single line) selected in: the title
    // rectangle of the horizontally inset frame, as high as the text, placed by the alignment.
    QRectF alignedRect(const QRectF& bounds) const;
    // Selection keeps the frame unchanged unless the cell is single-line.
    QRectF selectionRect(const QRectF& bounds) const;

    // The usual title rectangle: 2 points of padding at the sides, and 2 at the top and bottom
    // when there is a border or bezel.
    virtual QRectF titleRectForBounds(const QRectF& bounds) const;
    // The size the text needs inside `bounds` (the height includes the vertical padding).
    virtual QSizeF cellSizeForBounds(const QRectF& bounds) const;

private:
    RBTextVerticalAlignment m_textVerticalAlignment = RBTextVerticalAlignment::defaultAlignment;
    EdgeInsets m_textInset;
    bool m_isBordered = true;
    bool m_isBezeled = true;
    bool m_isEditable = true;
    bool m_usesSingleLineMode = false;
    QColor m_textColor;
    QString m_text;
    QFont m_font;
};

} // namespace kalvo
