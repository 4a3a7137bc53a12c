#pragma once

#include "KitImage.h"

#include <QWidget>

#include <optional>

namespace kalvo {

// Shows one image at its own size, centred (no scaling), with an alpha of its own.
class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent = nullptr);

    const std::optional<KitImage>& image() const { return m_image; }
    void setImage(const std::optional<KitImage>& image);
    qreal alphaValue() const { return m_alphaValue; }
    void setAlphaValue(qreal alpha);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<KitImage> m_image;
    qreal m_alphaValue = 1;
};

} // namespace kalvo
