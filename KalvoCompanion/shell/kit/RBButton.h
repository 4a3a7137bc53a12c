#pragma once

#include "EdgeInsets.h"
#include "ImageView.h"
#include "RBButtonCell.h"
#include "RBButtonLook.h"
#include "RBTextField.h"
#include "ViewLayer.h"

#include <QAbstractButton>
#include <QPointer>

#include <cstdint>
#include <optional>

namespace kalvo {

// A push button whose title, title colour, image, image tint and background are kept per
// visual state and re-resolved whenever the enabled, highlighted or selected state changes.
// It shows its title through an RBTextField label and its image through an image view; the
// underlying button keeps an empty text and no icon.
class RBButton : public QAbstractButton, public RBButtonCellDelegate {
    Q_OBJECT
public:
    enum class Style : uint8_t { common = 0, transparent = 1, utility = 2, optionsPanel = 3 };

    explicit RBButton(QWidget* parent = nullptr, Style style = Style::common);

    Style style() const { return m_style; }
    // Re-applies the style's look.
    void setStyle(Style style);
    const EdgeInsets& titleInset() const { return m_titleInset; }
    void setTitleInset(const EdgeInsets& inset);
    bool isSelected() const { return m_isSelected; }
    void setIsSelected(bool selected);
    bool isHighlighted() const { return isDown(); }

    RBTextField* titleLabel() const { return m_titleLabel; }
    ImageView* imageView() const { return m_imageView; }
    const RBButtonLook& look() const { return m_look; }

    // The underlying title: moved into the normal state's title on every write.
    QString title() const { return text(); }
    void setTitle(const QString& title);
    const std::optional<RBAttributedString>& attributedTitle() const { return m_superAttributedTitle; }
    void setAttributedTitle(const std::optional<RBAttributedString>& title);
    // Written images become the normal (image) or highlighted (alternate image) state's image.
    std::optional<KitImage> image() const { return std::nullopt; }
    void setImage(const std::optional<KitImage>& image);
    std::optional<KitImage> alternateImage() const { return std::nullopt; }
    void setAlternateImage(const std::optional<KitImage>& image);

    void setTitle(const std::optional<QString>& title, RBControlState state);
    void setAttributedTitle(const std::optional<RBAttributedString>& title, RBControlState state);
    void setTitleColor(const std::optional<QColor>& color, RBControlState state);
    // No title is answered for any state: the shown title comes from attributedTitle(for:).
    std::optional<QString> title(RBControlState state) const;
    std::optional<RBAttributedString> attributedTitle(RBControlState state) const
    {
        return m_look.attributedTitle(state);
    }
    std::optional<QColor> titleColor(RBControlState state) const { return m_look.titleColor(state); }
    void setImage(const std::optional<KitImage>& image, RBControlState state);
    void setImageTintColor(const std::optional<QColor>& color, RBControlState state);
    std::optional<KitImage> image(RBControlState state) const { return m_look.image(state); }
    void setBackgroundColor(const std::optional<QColor>& color, RBControlState state);

    void buttonCell(RBButtonCell* cell, bool didHighlighted) override;
    RBButtonCell& cell() { return m_cell; }

    bool acceptsInteractionEvents() const { return m_acceptsInteractionEvents; }
    void setAcceptsInteractionEvents(bool accepts);

    // Layer appearance, as on RBView.
    bool wantsLayer() const { return m_layer.exists(); }
    std::optional<QColor> backgroundColor() const { return m_layer.backgroundColor(); }
    void setBackgroundColor(const std::optional<QColor>& color);
    std::optional<QColor> borderColor() const { return m_layer.borderColor(); }
    void setBorderColor(const std::optional<QColor>& color);
    qreal borderWidth() const { return m_layer.borderWidth(); }
    void setBorderWidth(qreal width);
    qreal cornerRadius() const { return m_layer.cornerRadius(); }
    void setCornerRadius(qreal radius);

    QSize sizeHint() const override;

protected:
    virtual void setUp();
    virtual void applyStyle();
    virtual void adoptTitle();
    virtual void adoptAttributedTitle();
    virtual void updateTitle();
    virtual void updateImage();
    virtual void updateBackgroundColor();
    virtual void layoutSubviews();

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshAll();

    Style m_style;
    EdgeInsets m_titleInset;
    bool m_isSelected = false;
    QPointer<RBTextField> m_titleLabel;
    QPointer<ImageView> m_imageView;
    RBButtonLook m_look;
    RBButtonCell m_cell;
    std::optional<RBAttributedString> m_superAttributedTitle;
    bool m_acceptsInteractionEvents = true;
    ViewLayer m_layer;
};

} // namespace kalvo
