/*
 * Draws a widget into an off-screen image and compares single pixels with expected colours,
 * allowing a small difference in each channel. A test renders the widget once and then checks
 * points through the macro, which prints the actual colour with its alpha when a check fails.
 */
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

namespace kit_test {

// Renders `widget` (and its children) on a transparent image, without any window background.
inline QImage renderWidget(QWidget* widget)
{
    widget->ensurePolished();
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so without the fill the places the widget leaves
    // unpainted would hold garbage.
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

inline bool near(const QColor& actual, const QColor& expected, int tolerance = 6)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance
        && std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

// EXPECT_PRED2 passes exactly two arguments, so this wrapper fixes the tolerance at 6: red 250
// matches 255, 248 does not.
inline bool nearColor(const QColor& actual, const QColor& expected)
{
    return near(actual, expected);
}

#define EXPECT_PIXEL_NEAR(image, x, y, expected)                                                                       \
    EXPECT_PRED2(kit_test::nearColor, (image).pixelColor((x), (y)), (expected))                                        \
        << "pixel (" << (x) << ", " << (y) << ") is "                                                                  \
        << (image).pixelColor((x), (y)).name(QColor::HexArgb).toStdString()

} // namespace kit_test
