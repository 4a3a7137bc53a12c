#pragma once

#include "EdgeInsets.h"
#include "ViewLayer.h"

#include <QPointer>
#include <QTextEdit>

#include <optional>

namespace kalvo {

// A text view with an optional explicit text inset, a minimum height that can follow its text
// and a placeholder shown over it while it is empty.
class RBTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit RBTextView(QWidget* parent = nullptr);

    bool fitsTextSize() const { return m_fitsTextSize; }
    void setFitsTextSize(bool fits);
    const std::optional<EdgeInsets>& textInset() const { return m_textInset; }
    void setTextInset(const std::optional<EdgeInsets>& inset);
    const std::optional<QString>& placeholder() const { return m_placeholder; }
    // A non-empty placeholder creates the placeholder view; none removes it.
    void setPlaceholder(const std::optional<QString>& placeholder);
    const QColor& placeholderTextColor() const { return m_placeholderTextColor; }
    void setPlaceholderTextColor(const QColor& color);
    const std::optional<QFont>& placeholderFont() const { return m_placeholderFont; }
    void setPlaceholderFont(const std::optional<QFont>& font);
    RBTextView* placeholderTextView() const { return m_placeholderTextView; }
    // The minimum height kept while fitsTextSize is on.
    std::optional<qreal> heightConstraint() const { return m_heightConstraint; }

    // Symmetric container inset: (round((left + right) / 2), round((top + bottom) / 2)).
    QSizeF textContainerInset() const { return m_textContainerInset; }
    QPointF textContainerOrigin() const;

    void setTextFont(const QFont& font);
    virtual QWidget* hitTest(const QPoint& point);

    // Layer appearance, drawn behind the text.
    std::optional<QColor> backgroundColor() const { return m_layer.backgroundColor(); }
    void setBackgroundColor(const std::optional<QColor>& color);
    std::optional<QColor> borderColor() const { return m_layer.borderColor(); }
    void setBorderColor(const std::optional<QColor>& color);
    qreal borderWidth() const { return m_layer.borderWidth(); }
    void setBorderWidth(qreal width);
    qreal cornerRadius() const { return m_layer.cornerRadius(); }
    void setCornerRadius(qreal radius);

    void updateHeightConstraint();
    void updatePlaceholderAppearance();
    void updateHeightToFitText();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class PlaceholderTextView;
    void didChangeText();
    void placePlaceholder();

    bool m_fitsTextSize = false;
    std::optional<EdgeInsets> m_textInset;
    QSizeF m_textContainerInset;
    std::optional<QString> m_placeholder;
    QColor m_placeholderTextColor;
    std::optional<QFont> m_placeholderFont;
    QPointer<RBTextView> m_placeholderTextView;
    std::optional<qreal> m_heightConstraint;
    ViewLayer m_layer;
};

} // namespace kalvo
