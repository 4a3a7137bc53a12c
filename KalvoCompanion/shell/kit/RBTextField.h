#pragma once

#include "RBAttributedString.h"
#include "RBTextFieldCell.h"
#include "ViewLayer.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLineEdit;

namespace kalvo {

// A text field or label drawn by its cell: vertically aligned, horizontally inset text, an
// optional fixed-width rendering of digits, a layer-drawn background and a default panel look.
// Editable fields edit in place over the aligned rectangle.
class RBTextField : public QWidget {
    Q_OBJECT
public:
    explicit RBTextField(QWidget* parent = nullptr);
    ~RBTextField() override;

    // A label: not editable, no border, no bezel, no background.
    static RBTextField* labelWithString(const QString& text, QWidget* parent = nullptr);

    RBTextFieldCell* customCell() const { return m_cell.get(); }

    QString text() const { return m_attributedText.text; }
    void setText(const std::optional<QString>& text);
    const RBAttributedString& attributedText() const { return m_attributedText; }
    void setAttributedText(const std::optional<RBAttributedString>& text);

    bool usesMonospacedFont() const { return m_usesMonospacedFont; }
    void setUsesMonospacedFont(bool uses);
    bool usesDefaultPanelStyle() const { return m_usesDefaultPanelStyle; }
    void setUsesDefaultPanelStyle(bool uses);

    RBTextVerticalAlignment textVerticalAlignment() const { return m_cell->textVerticalAlignment(); }
    void setTextVerticalAlignment(RBTextVerticalAlignment alignment);
    const EdgeInsets& textInset() const { return m_cell->textInset(); }
    void setTextInset(const EdgeInsets& inset);

    // The font in effect; setting stores the base font and applies effectiveFont().
    QFont textFont() const { return font(); }
    void setTextFont(const QFont& font);
    // The base font (taken from the current font when none was set) with digit spacing applied.
    std::optional<QFont> effectiveFont();

    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws);
    const QColor& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor& color);
    const QColor& textColor() const { return m_cell->textColor(); }
    void setTextColor(const QColor& color);
    bool isBordered() const { return m_cell->isBordered(); }
    void setBordered(bool bordered);
    bool isBezeled() const { return m_cell->isBezeled(); }
    void setBezeled(bool bezeled);
    bool isEditable() const { return m_cell->isEditable(); }
    void setEditable(bool editable) { m_cell->setEditable(editable); }
    LineBreakMode lineBreakMode() const { return m_lineBreakMode; }
    void setLineBreakMode(LineBreakMode mode);
    qreal alphaValue() const { return m_alphaValue; }
    void setAlphaValue(qreal alpha);
    Qt::Alignment horizontalAlignment() const { return m_horizontalAlignment; }
    void setHorizontalAlignment(Qt::Alignment alignment);

    // The field's layer: border colour and the like for owners that style it.
    ViewLayer& layer() { return m_layer; }
    void updateLayerBackground();
    void applyDefaultPanelStyle();

    // The text's fitted size (AppKit's sizeToFit).
    QSize sizeHint() const override;
    void sizeToFit() { resize(sizeHint()); }
    bool isEditing() const { return !m_editor.isNull(); }

signals:
    // The user ended an edit (Return or focus leaving).
    void textEdited(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void applyPanelBorder();
    void refreshCellContent();
    void startEditing();
    void finishEditing();

    std::unique_ptr<RBTextFieldCell> m_cell;
    RBAttributedString m_attributedText;
    bool m_usesMonospacedFont = false;
    std::optional<QFont> m_baseFont; // `_font`
    bool m_usesDefaultPanelStyle = false;
    bool m_drawsBackground = false;
    QColor m_backgroundColor;
    LineBreakMode m_lineBreakMode = LineBreakMode::byClipping;
    qreal m_alphaValue = 1;
    Qt::Alignment m_horizontalAlignment = Qt::AlignLeft;
    ViewLayer m_layer;
    QPointer<QLineEdit> m_editor;
};

} // namespace kalvo
