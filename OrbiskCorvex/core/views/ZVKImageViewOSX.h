/*
 * Declares a widget that keeps an image and a content mode for its own painting.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"

#include <QImage>
#include <QWidget>

// Paints one image over its area: stretched, aspect-filled or aspect-fitted.
class ZVK_EXPORT ZVKImageViewOSX : public QWidget {
public:
    explicit ZVKImageViewOSX(QWidget* parent = nullptr);
    // Refers to the view's own member, so a caller that needs the image beyond the view's life
    // must copy it.
    const QImage& image() const { return m_image; }
    void setImage(const QImage& image);
    ZVKContentMode contentMode() const { return m_contentMode; }
    void setContentMode(ZVKContentMode mode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
    ZVKContentMode m_contentMode = ZVKContentModeScaleToFill;
};
