/*
 * Checks the helpers that rewrite one entry of a text attribute map in place, turning a colour or
 * font object into plain values and back, and the helper that calls a named Qt method after a
 * delay. The map tests convert a QVariantMap and look the same key up again, so a removed key and
 * a key left with a default value are told apart. The delayed call needs a running event loop,
 * which its test drives by hand.
 */
#include "OrbiskCorvex/core/utilities/ZVKAttributedStringUtils.h"

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(ZVKAttributedStringUtils, ForegroundColourRoundTripsThroughHexText)
{
    // Alpha comes last in this text, so "#ff0000ff" is opaque red; QColor's own eight-digit form
    // puts alpha first and would read it as blue.
    QVariantMap attributes { { ZVKForegroundColorAttributeName, QString("#ff0000ff") }, { "other", 1 } };
    zvkСonvertHexStringToForegroundColor(attributes);
    ASSERT_EQ(attributes.value(ZVKForegroundColorAttributeName).typeId(), QMetaType::QColor);
    EXPECT_EQ(attributes.value(ZVKForegroundColorAttributeName).value<QColor>(), QColor(255, 0, 0, 255));
    zvkСonvertForegroundColorToHexString(attributes);
    EXPECT_EQ(attributes.value(ZVKForegroundColorAttributeName).toString(), "#ff0000ff");
    EXPECT_EQ(attributes.value("other"), 1);

    // Text that is empty, not text or not a colour removes the attribute; no attribute, no change.
    for (const QVariant& bad : { QVariant(QString()), QVariant(12), QVariant(QString("#12")) }) {
        QVariantMap map { { ZVKForegroundColorAttributeName, bad } };
        zvkConvertHexStringToForegroundColor(map);
        EXPECT_FALSE(map.contains(ZVKForegroundColorAttributeName)) << bad.toString().toStdString();
    }
    // In this direction a value that is no colour becomes transparent black text instead of losing
    // its key.
    QVariantMap notAColour { { ZVKForegroundColorAttributeName, 5 } };
    zvkConvertForegroundColorToHexString(notAColour);
    EXPECT_EQ(notAColour.value(ZVKForegroundColorAttributeName).toString(), "#00000000");
    QVariantMap empty;
    zvkConvertForegroundColorToHexString(empty);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(ZVKAttributedStringUtils, FontsBecomeInfoAndBack)
{
    // A family that is not installed drops the attribute, so no substitute font slips in.
    QVariantMap missing { { ZVKFontAttributeName,
        QVariantMap { { ZVKFontInfoNameKey, QString("No Such Font Family 7f3a") }, { ZVKFontInfoSizeKey, 12.0 } } } };
    zvkСonvertInfoToFont(missing);
    EXPECT_FALSE(missing.contains(ZVKFontAttributeName));

    QVariantMap notInfo { { ZVKFontAttributeName, QString("Sans") } };
    zvkConvertInfoToFont(notInfo);
    EXPECT_FALSE(notInfo.contains(ZVKFontAttributeName));

    QFont font("Some Family");
    font.setPointSizeF(14.5);
    QVariantMap withFont { { ZVKFontAttributeName, QVariant::fromValue(font) } };
    zvkСonvertFontToInfo(withFont);
    const auto info = withFont.value(ZVKFontAttributeName).toMap();
    EXPECT_EQ(info.value(ZVKFontInfoNameKey).toString(), "Some Family");
    EXPECT_DOUBLE_EQ(info.value(ZVKFontInfoSizeKey).toDouble(), 14.5);

    // The whole map is compared: size 0 and no name key.
    QVariantMap notFont { { ZVKFontAttributeName, 3 } };
    zvkConvertFontToInfo(notFont);
    EXPECT_EQ(notFont.value(ZVKFontAttributeName).toMap(), (QVariantMap { { ZVKFontInfoSizeKey, 0.0 } }));
}

TEST(ZVKAttributedStringUtils, DelayedCallsRunWithTheirArgumentsAfterTheDelay)
{
    QTimer receiver;
    // No "stop" taking an argument and no "launch" at all: nothing happens.
    performSelectorWithObjectsAfterDelay(&receiver, "launch", { 1 }, 0);
    performSelectorWithObjectsAfterDelay(&receiver, "stop", { 1 }, 0);
    QElapsedTimer clock;
    clock.start();
    performSelectorWithObjectsAfterDelay(&receiver, "start", { QString("250") }, 0.05); // converted to int
    QCoreApplication::processEvents();
    EXPECT_FALSE(receiver.isActive()); // not before the delay
    // The 2000 ms limit makes a call that does not come fail below instead of looping for ever.
    while (!receiver.isActive() && clock.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    EXPECT_TRUE(receiver.isActive());
    EXPECT_EQ(receiver.interval(), 250);
    EXPECT_GE(clock.elapsed(), 45);
}

} // namespace
