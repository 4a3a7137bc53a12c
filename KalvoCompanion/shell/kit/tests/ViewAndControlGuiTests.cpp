/*
 * These tests pin down the kit's view, control, tint, font and symbol helpers through their public
 * calls. Most build a widget on the stack, change it and read the state back, while the tint and
 * symbol tests render to an image and look at pixels. SolidView supplies known pixels for the tint
 * test. The symbol test routes Qt's messages through a file-level pointer, which has to be set
 * before the handler is installed and cleared before the list it points to goes away.
 */
#include "KalvoCompanion/shell/kit/CodableStyle.h"
#include "KalvoCompanion/shell/kit/ColorTint.h"
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/RBControl.h"
#include "KalvoCompanion/shell/kit/RBView.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"
#include "KitGuiSupport.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QPainter>

using kalvo::Colors;
using kalvo::RBView;

namespace {

TEST(RBViewTests, appearanceLivesOnALayerCreatedOnlyByWrites)
{
    RBView view;
    EXPECT_FALSE(view.backgroundColor());
    EXPECT_FALSE(view.borderColor());
    EXPECT_EQ(view.borderWidth(), 0);
    EXPECT_EQ(view.cornerRadius(), 0);
    // Checked after the four getters above, so it also shows that reading an appearance value does
    // not create the layer.
    EXPECT_FALSE(view.wantsLayer());

    view.setCornerRadius(6);
    EXPECT_TRUE(view.wantsLayer());
    EXPECT_EQ(view.cornerRadius(), 6);
    // A fresh layer's border colour is black, as on a layer.
    EXPECT_EQ(view.borderColor(), QColor(0, 0, 0));

    view.setBackgroundColor(Colors::coral());
    EXPECT_EQ(view.backgroundColor(), Colors::coral());
    view.setBackgroundColor(std::nullopt);
    EXPECT_FALSE(view.backgroundColor());

    view.setUsesTopLeftCoordinateSystem(true);
    EXPECT_TRUE(view.isFlipped());
    EXPECT_FALSE(view.mouseDownCanMoveWindow());
    EXPECT_TRUE(view.acceptsFirstMouse());
}

TEST(RBViewTests, clicksFallThroughAViewThatIgnoresInteraction)
{
    QWidget window;
    window.resize(100, 100);
    auto* behind = new QWidget(&window);
    behind->setGeometry(0, 0, 100, 100);
    auto* front = new RBView(&window);
    front->setGeometry(10, 10, 80, 80);
    auto* child = new QWidget(front);
    child->setGeometry(10, 10, 20, 20);

    // The child sits at (10, 10) inside front, which is itself at (10, 10), so it covers 20 to 39
    // of the window on both axes and (25, 25) lands on it.
    EXPECT_EQ(window.childAt(25, 25), child);
    EXPECT_EQ(front->hitTest(QPoint(50, 50)), front);
    front->setAcceptsInteractionEvents(false);
    // Ignoring interaction takes the children out of hit testing too: the child was never changed,
    // yet the point now reaches the widget behind.
    EXPECT_EQ(window.childAt(25, 25), behind);
    EXPECT_EQ(window.childAt(60, 60), behind);
    EXPECT_EQ(front->hitTest(QPoint(50, 50)), nullptr);
    front->setAcceptsInteractionEvents(true);
    EXPECT_EQ(window.childAt(25, 25), child);
}

TEST(RBViewTests, maskClipsTheViewAndNoneRemovesIt)
{
    RBView view;
    view.resize(40, 40);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, 40, 40));
    view.setMask(circle);
    EXPECT_TRUE(view.wantsLayer());
    // The point (1, 1) is about 26.9 from the centre (20, 20), outside the circle's radius of 20.
    // The qualified call reads the region Qt itself clips with.
    EXPECT_FALSE(view.QWidget::mask().contains(QPoint(1, 1)));
    EXPECT_TRUE(view.QWidget::mask().contains(QPoint(20, 20)));
    view.setMask(std::nullopt);
    // QWidget reports an empty region when no mask is set, so empty here means unclipped, not
    // fully hidden.
    EXPECT_TRUE(view.QWidget::mask().isEmpty());
}

TEST(RBViewTests, defaultShadowIsAddedOnce)
{
    QWidget plain;
    kalvo::applyDefaultShadow(&plain);
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(plain.graphicsEffect());
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->color(), QColor(0, 0, 0));
    EXPECT_EQ(shadow->offset(), QPointF(0, 0));

    QWidget styled;
    auto* own = new QGraphicsDropShadowEffect(&styled);
    own->setColor(Qt::red);
    styled.setGraphicsEffect(own);
    kalvo::applyDefaultShadow(&styled);
    // A widget holds one graphics effect and deletes the old one when another is set, so the
    // helper has to leave an existing effect alone. The red colour shows that it was not restyled
    // either.
    EXPECT_EQ(styled.graphicsEffect(), own);
    EXPECT_EQ(own->color(), QColor(Qt::red));
}

// The raw value is a bit set: selected is 1 and highlighted is 2. Both give 3, and dropping
// selected leaves 2.
TEST(RBControlTests, flagsShareOneOptionSet)
{
    kalvo::RBControl control;
    EXPECT_TRUE(control.isEnabled());
    control.setIsSelected(true);
    // Repeating the call shows that the flag is set rather than added or toggled; the value stays
    // 1.
    control.setIsSelected(true);
    EXPECT_EQ(control.controlAppearance().rawValue, 1);
    control.setHighlighted(true);
    EXPECT_EQ(control.controlAppearance().rawValue, 3);
    control.setIsSelected(false);
    EXPECT_EQ(control.controlAppearance().rawValue, 2);
    // Clearing the highlight brings the value from 2 to 0, and selecting then gives 1. The second
    // argument differs between the two calls and leaves the flags untouched.
    control.setHighlighted(false, true);
    control.setSelected(true, false);
    EXPECT_EQ(control.controlAppearance().rawValue, 1);
    control.setAcceptsInteractionEvents(false);
    EXPECT_EQ(control.hitTest(QPoint(0, 0)), nullptr);
}

// Paints an opaque left half and a right half with alpha 128, so one image shows how a tint treats
// both kinds of pixel.
class SolidView : public QWidget {
public:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, 10, 10), QColor(200, 30, 30));
        painter.fillRect(QRect(10, 0, 10, 10), QColor(20, 200, 30, 128));
    }
};

TEST(ColorTintTests, tintKeepsAlphaAndRemovingRestoresColours)
{
    QWidget host;
    host.resize(20, 10);
    auto* view = new SolidView;
    // SolidView declares no constructor that takes a parent, so the parent is set afterwards; from
    // then on the host owns it.
    view->setParent(&host);
    view->setGeometry(0, 0, 20, 10);
    kalvo::applyColorTint(view, QColor(0, 0, 255));
    QImage tinted = kit_test::renderWidget(&host);
    // x = 5 falls in the opaque half and x = 15 in the translucent one. Both turn blue, but their
    // alphas stay 255 and 128.
    EXPECT_PIXEL_NEAR(tinted, 5, 5, QColor(0, 0, 255, 255));
    EXPECT_PIXEL_NEAR(tinted, 15, 5, QColor(0, 0, 255, 128));

    kalvo::applyColorTint(view, std::nullopt);
    EXPECT_EQ(view->graphicsEffect(), nullptr);
    QImage plain = kit_test::renderWidget(&host);
    EXPECT_PIXEL_NEAR(plain, 5, 5, QColor(200, 30, 30));
}

TEST(CodableFontTests, roundTripAndUnknownFamilies)
{
    const QStringList families = QFontDatabase::families();
    // families.first() below needs a non-empty list, so the test stops here on a system without
    // fonts.
    ASSERT_FALSE(families.isEmpty());
    QFont font(families.first());
    // 13.5 has an exact binary form, which lets the size be compared with plain equality after the
    // round trip.
    font.setPointSizeF(13.5);
    const nlohmann::json encoded = kalvo::CodableFont { font };
    EXPECT_EQ(encoded.size(), 2u);
    EXPECT_EQ(encoded.at("name"), families.first().toStdString());
    EXPECT_EQ(encoded.at("size"), 13.5);
    nlohmann::json withExtra = encoded;
    // An extra key must not make decoding fail.
    withExtra["weight"] = "bold";
    const auto decoded = platform::json::decode<kalvo::CodableFont>(withExtra);
    EXPECT_EQ(decoded.wrappedValue.family(), families.first());
    EXPECT_EQ(decoded.wrappedValue.pointSizeF(), 13.5);

    try {
        (void)platform::json::decode<kalvo::CodableFont>(
            nlohmann::json { { "name", "No Such Family 42" }, { "size", 12 } });
        // Reached only if decoding an unknown family returns normally instead of throwing.
        FAIL() << "expected an error";
    } catch (const platform::ErrorException& error) {
        EXPECT_EQ(error.error(), kalvo::fontNotFoundError());
        EXPECT_EQ(error.error().domain, QStringLiteral("Decoding"));
        EXPECT_EQ(error.error().code, -1488);
    }
}

// Qt's message handler is a plain function pointer and cannot capture, so the target list is
// reached through this pointer. While it is null, messages are dropped.
QStringList* symbolMessages = nullptr;
void captureSymbolMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (symbolMessages)
        symbolMessages->append(message);
}

TEST(SymbolImageTests, everyIconDrawsBothLayersAndUnknownNamesFallBack)
{
    (void)kalvo::SymbolImage(QStringLiteral("x.circle")); // registers the icon resources
    QDirIterator all(QStringLiteral(":/symbols"));
    int count = 0;
    while (all.hasNext()) {
        // completeBaseName cuts only the last suffix, so a dotted name such as x.circle survives;
        // baseName would shorten it to x.
        const QString name = QFileInfo(all.next()).completeBaseName();
        const QImage image = kalvo::SymbolImage(name).render(48, { QColor(255, 0, 0), QColor(0, 0, 255) });
        // One pixel with some alpha is enough, and both loops stop as soon as it is found.
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = image.pixelColor(x, y).alpha() > 0;
        EXPECT_TRUE(drawn) << name.toStdString();
        ++count;
    }
    // Without a minimum count, an empty resource folder would pass the loop unnoticed.
    EXPECT_GE(count, 40);
    for (const char* name :
        { "xmark.circle.fill", "microphone.fill", "phone.down.circle.fill", "circle.fill", "x.circle" })
        EXPECT_TRUE(kalvo::SymbolImage::exists(QString::fromLatin1(name))) << name;

    QStringList messages;
    symbolMessages = &messages;
    // The handler is process-wide, so it is swapped in only around the constructor and put back
    // before the checks run.
    const auto previous = qInstallMessageHandler(captureSymbolMessage);
    const kalvo::SymbolImage unknown(QStringLiteral("no.such.symbol"));
    qInstallMessageHandler(previous);
    symbolMessages = nullptr;
    EXPECT_EQ(unknown.name(), QStringLiteral("no.such.symbol"));
    EXPECT_EQ(unknown.resolvedName(), QStringLiteral("x.circle"));
    EXPECT_FALSE(unknown.isNull());
    // The fallback must report itself exactly once: no message would hide a misspelt name.
    EXPECT_EQ(messages.size(), 1);
}

} // namespace
