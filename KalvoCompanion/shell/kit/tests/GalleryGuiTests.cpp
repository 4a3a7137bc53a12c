// Renders every control of the kit in each of its states, saves the pictures for review under
// the build folder and checks the pixels that prove the look.
#include "KalvoCompanion/shell/kit/BorderedView.h"
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "KalvoCompanion/shell/kit/RBButton.h"
#include "KalvoCompanion/shell/kit/RBTextField.h"
#include "KalvoCompanion/shell/kit/RBTextView.h"
#include "KalvoCompanion/shell/kit/RBView.h"
#include "KalvoCompanion/shell/kit/SpinnerHoverableButton.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "KalvoCompanion/shell/kit/ToggleButton.h"
#include "KitGuiSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QTest>

using kalvo::Colors;
using kalvo::RBButton;
using kalvo::RBControlState;

namespace {

// Shared helpers for the picture tests. Where a test makes no pixel check, shoot still fails it if
// the picture cannot be saved.
class GalleryTests : public ::testing::Test {
protected:
    static QString directory()
    {
        // One set per platform plugin: the X server's and the offscreen one.
        const QString path = QStringLiteral(KALVO_GALLERY_DIR) + QLatin1Char('/') + QGuiApplication::platformName();
        // mkpath also succeeds when the folder is already there, so each call can repeat it.
        QDir().mkpath(path);
        return path;
    }
    // Renders and saves `widget` as <name>.png; answers the picture.
    static QImage shoot(QWidget* widget, const QString& name)
    {
        const QImage image = kit_test::renderWidget(widget);
        // A failed save is recorded without stopping the test, and the picture is still returned
        // for the pixel checks.
        EXPECT_TRUE(image.save(QDir(directory()).filePath(name + QStringLiteral(".png")))) << name.toStdString();
        return image;
    }
    // The text must be a valid colour, because the optional is dereferenced unchecked.
    static QColor hex(const char* text) { return *Colors::fromHex(QString::fromLatin1(text)); }
    // Sends the enter or leave event straight to the widget, so the hovered look does not depend
    // on where the real pointer is. A leave event carries no position, so a plain QEvent is
    // enough.
    static void hover(QWidget* widget, bool inside)
    {
        if (inside) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QCoreApplication::sendEvent(widget, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(widget, &leave);
        }
    }
};

TEST_F(GalleryTests, viewCornerRadiusAndBorder)
{
    kalvo::RBView view;
    view.resize(80, 40);
    view.setBackgroundColor(Colors::violet());
    view.setBorderColor(Colors::nearBlack());
    view.setBorderWidth(2);
    view.setCornerRadius(10);
    const QImage image = shoot(&view, QStringLiteral("rbview"));
    // With a radius of 10 the corner pixel is about 13 from the centre of the rounding, so it must
    // stay transparent.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0); // outside the rounded corner
    EXPECT_EQ(image.pixelColor(79, 39).alpha(), 0);
    EXPECT_PIXEL_NEAR(image, 40, 0, Colors::nearBlack()); // border, drawn inside the bounds
    EXPECT_PIXEL_NEAR(image, 0, 20, Colors::nearBlack());
    EXPECT_PIXEL_NEAR(image, 40, 20, Colors::violet());

    // An empty path and no mask at all are different arguments. Nothing is checked afterwards;
    // both calls just have to run through.
    view.setMask(QPainterPath());
    view.setMask(std::nullopt);
}

TEST_F(GalleryTests, pushButtonStates)
{
    RBButton button;
    button.resize(120, 32);
    button.setTitle(QStringLiteral("Sign In"));
    // Three distinct colours, so that a picture taken in the wrong state cannot pass.
    button.setBackgroundColor(hex("#A347F8"), RBControlState::normal);
    button.setBackgroundColor(hex("#BF7EFA"), RBControlState::highlighted);
    button.setBackgroundColor(Colors::coral(), RBControlState::selected);

    QImage normal = shoot(&button, QStringLiteral("rbbutton-normal"));
    EXPECT_EQ(normal.pixelColor(0, 0).alpha(), 0); // corner radius 4
    // Halfway down the left edge, beyond the rounded corners and away from the centred title, the
    // plain background shows.
    EXPECT_PIXEL_NEAR(normal, 4, 16, hex("#A347F8"));
    // Where a glyph falls depends on the font, so the middle of the button is searched for a
    // nearly white pixel. The search stops at the first hit, and the tolerance of 30 allows for
    // smoothed edges.
    bool whiteText = false;
    for (int x = 30; x < 90 && !whiteText; ++x)
        for (int y = 8; y < 24 && !whiteText; ++y)
            whiteText = kit_test::near(normal.pixelColor(x, y), QColor(255, 255, 255), 30);
    EXPECT_TRUE(whiteText) << "the white title is drawn";

    // The picture is taken between press and release, while the button is still highlighted.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(60, 16));
    EXPECT_PIXEL_NEAR(shoot(&button, QStringLiteral("rbbutton-highlighted")), 4, 16, hex("#BF7EFA"));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(60, 16));
    button.setIsSelected(true);
    EXPECT_PIXEL_NEAR(shoot(&button, QStringLiteral("rbbutton-selected")), 4, 16, Colors::coral());
    // Selection is cleared first, so the disabled picture starts from the normal colour and not
    // from coral.
    button.setIsSelected(false);
    button.setEnabled(false);
    QColor half = hex("#A347F8");
    // Half of 255 is 127.5, rounded up to 128.
    half.setAlpha(128);
    EXPECT_PIXEL_NEAR(shoot(&button, QStringLiteral("rbbutton-disabled")), 4, 16, half);

    for (auto [style, name] : { std::pair { RBButton::Style::utility, "utility" },
             std::pair { RBButton::Style::optionsPanel, "optionsPanel" },
             std::pair { RBButton::Style::transparent, "transparent" },
             std::pair { RBButton::Style::common, "common" } }) {
        // A fresh button for each style, so nothing set for one carries over to the next.
        RBButton styled(nullptr, style);
        styled.resize(100, 28);
        styled.setTitle(QString::fromLatin1(name));
        const QImage image = shoot(&styled, QStringLiteral("rbbutton-style-%1").arg(QLatin1String(name)));
        // The transparent style has a title but no background, so the point near the edge stays
        // clear. The common style is blue, and the remaining two share the system grey.
        if (style == RBButton::Style::transparent)
            EXPECT_EQ(image.pixelColor(3, 14).alpha(), 0);
        else
            EXPECT_PIXEL_NEAR(image, 3, 14, style == RBButton::Style::common ? Colors::blue() : Colors::systemGray());
    }

    RBButton withImage(nullptr, RBButton::Style::transparent);
    withImage.resize(40, 40);
    // The star is drawn in black and marked as a template, so coral at its centre proves that the
    // tint was applied.
    withImage.setImage(kalvo::KitImage {
        kalvo::SymbolImage(QStringLiteral("star.fill")).render(24, { Qt::black }), QStringLiteral("star"), true });
    withImage.setImageTintColor(Colors::coral(), RBControlState::normal);
    EXPECT_PIXEL_NEAR(shoot(&withImage, QStringLiteral("rbbutton-tinted-image")), 20, 20, Colors::coral());
}

TEST_F(GalleryTests, symbolButtonsPaintTheirPalette)
{
    kalvo::HoverableSymbolButton button(kalvo::SymbolImage(QStringLiteral("plus.circle.fill")));
    // The centre lies on the plus, the point at (20, 5) on the disc above it, and (1, 1) outside
    // the disc. Together they show that each layer gets its own colour and that the corners stay
    // clear.
    QImage normal = shoot(&button, QStringLiteral("symbol-plus-normal"));
    EXPECT_PIXEL_NEAR(normal, 20, 20, Colors::charcoal()); // primary layer: the plus
    EXPECT_PIXEL_NEAR(normal, 20, 5, Colors::white()); // secondary layer: the disc
    EXPECT_EQ(normal.pixelColor(1, 1).alpha(), 0);

    hover(&button, true);
    QImage hovered = shoot(&button, QStringLiteral("symbol-plus-hovered"));
    EXPECT_PIXEL_NEAR(hovered, 20, 20, Colors::darkGray());
    EXPECT_PIXEL_NEAR(hovered, 20, 5, Colors::mediumGray());
    // The pointer leaves before the selection is made and enters again afterwards, so hover
    // arrives on a selected button. The red plus shows that selection wins.
    hover(&button, false);
    button.setIsSelected(true);
    hover(&button, true);
    QImage selected = shoot(&button, QStringLiteral("symbol-plus-selected"));
    EXPECT_PIXEL_NEAR(selected, 20, 20, Colors::red());
    EXPECT_PIXEL_NEAR(selected, 20, 5, Colors::white());
    // The button is still selected and hovered here, yet the disabled colours take over.
    button.setEnabled(false);
    QImage disabled = shoot(&button, QStringLiteral("symbol-plus-disabled"));
    EXPECT_PIXEL_NEAR(disabled, 20, 20, Colors::charcoal());
    EXPECT_PIXEL_NEAR(disabled, 20, 5, Colors::silver());

    // The inverted palette swaps the roles: a dark disc with a white cross.
    kalvo::HoverableSymbolButton inverted(kalvo::SymbolImage(QStringLiteral("xmark.circle.fill")), QSize(40, 40), 24,
        kalvo::HoverableButtonColorPalette::inverted());
    QImage invertedImage = shoot(&inverted, QStringLiteral("symbol-xmark-inverted"));
    EXPECT_PIXEL_NEAR(invertedImage, 20, 5, Colors::charcoal());
    EXPECT_PIXEL_NEAR(invertedImage, 20, 20, Colors::opaqueWhite());

    kalvo::ToggleButton toggle(kalvo::SymbolImage(QStringLiteral("video.slash.circle.fill")),
        kalvo::SymbolImage(QStringLiteral("video.circle.fill")), [](bool) {});
    // The normal and hovered toggles are saved without pixel checks; their colours are compared in
    // ButtonGuiTests.
    shoot(&toggle, QStringLiteral("toggle-normal"));
    hover(&toggle, true);
    shoot(&toggle, QStringLiteral("toggle-hovered"));
    // The click selects the toggle while it is still hovered, and the disc turns white as for
    // other selected buttons.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_PIXEL_NEAR(shoot(&toggle, QStringLiteral("toggle-selected")), 20, 5, Colors::white());
    toggle.setEnabled(false);
    // Disabling leaves the toggle selected, but the disc takes the silver of the disabled palette.
    EXPECT_PIXEL_NEAR(shoot(&toggle, QStringLiteral("toggle-disabled")), 20, 5, Colors::silver());

    auto* wrapped = new kalvo::HoverableSymbolButton(kalvo::SymbolImage(QStringLiteral("phone.circle.fill")));
    kalvo::SpinnerHoverableButton spinner(wrapped);
    shoot(&spinner, QStringLiteral("spinner-button-idle"));
    spinner.startSpinning();
    const QImage spinning = shoot(&spinner, QStringLiteral("spinner-button-spinning"));
    // While spinning, the symbol is replaced by a plain disc, so the point near its top shows the
    // single grey of 0.75.
    EXPECT_PIXEL_NEAR(spinning, 20, 3, Colors::gray(0.75, 1));
}

TEST_F(GalleryTests, symbolSheet)
{
    QStringList names;
    (void)kalvo::SymbolImage(QStringLiteral("x.circle"));
    // The path starts with a colon, so the names come from the resources built into the program,
    // not from a folder on disk.
    QDirIterator icons(QStringLiteral(":/symbols"));
    while (icons.hasNext())
        names << QFileInfo(icons.next()).completeBaseName();
    // Sorting gives the sheet a stable layout, whatever order the iterator delivers.
    names.sort();
    const int columns = 10;
    // The row count is rounded up: 23 names give (23 + 9) / 10 = 3 rows, a sheet of 480 by 144.
    QImage sheet(columns * 48, int((names.size() + columns - 1) / columns) * 48, QImage::Format_ARGB32);
    sheet.fill(QColor(230, 230, 230));
    QPainter painter(&sheet);
    // Symbols of 40 pixels sit in cells of 48 with a margin of 4. Number 12 goes to column 2, row
    // 1, at (100, 52).
    for (int i = 0; i < names.size(); ++i)
        painter.drawImage(QPoint((i % columns) * 48 + 4, (i / columns) * 48 + 4),
            kalvo::SymbolImage(names[i]).render(40, Colors::normalSymbolColors()));
    // The painter has to finish before the image it draws on is saved.
    painter.end();
    EXPECT_TRUE(sheet.save(QDir(directory()).filePath(QStringLiteral("symbols.png"))));
}

TEST_F(GalleryTests, textControlsAndHelpers)
{
    kalvo::RBTextField panel;
    panel.resize(160, 32);
    // The panel style comes first and the border colour after it, so the colour set here is the
    // one that ends up in the picture.
    panel.setUsesDefaultPanelStyle(true);
    panel.layer().setBorderColor(Colors::mediumGray());
    panel.setTextColor(Colors::nearBlack());
    panel.setText(QStringLiteral("00:42 panel"));
    panel.setUsesMonospacedFont(true);
    const QImage panelImage = shoot(&panel, QStringLiteral("textfield-panel"));
    // The rounded corner stays clear and the middle of the top row shows the border colour set
    // above.
    EXPECT_EQ(panelImage.pixelColor(0, 0).alpha(), 0);
    EXPECT_PIXEL_NEAR(panelImage, 80, 0, Colors::mediumGray());

    auto* label = kalvo::RBTextField::labelWithString(QStringLiteral("A label"));
    label->setTextColor(Colors::signalRed());
    // Fitted to its text before the picture is taken, since no size was given.
    label->sizeToFit();
    shoot(label, QStringLiteral("textfield-label"));
    // The label is made on the heap and gets no parent here, so the test deletes it.
    delete label;

    kalvo::RBTextView textView;
    textView.resize(200, 60);
    textView.setBackgroundColor(Colors::opaqueWhite());
    // The placeholder is pictured while the view has no text; the second picture follows once
    // there is some.
    textView.setPlaceholder(QStringLiteral("Type a message"));
    shoot(&textView, QStringLiteral("textview-placeholder"));
    textView.setPlainText(QStringLiteral("Hello there"));
    shoot(&textView, QStringLiteral("textview-text"));

    // Spinners are saved without pixel checks; SpinnerViewTests compares their spoke colours.
    kalvo::SpinnerView light(kalvo::SpinnerView::Appearance::light);
    shoot(&light, QStringLiteral("spinnerview-light"));
    kalvo::SpinnerView dark(kalvo::SpinnerView::Appearance::dark);
    shoot(&dark, QStringLiteral("spinnerview-dark"));

    auto* photo = new kalvo::RBView;
    photo->setBackgroundColor(Colors::coral());
    photo->resize(48, 48);
    kalvo::CircleBorder circle(photo, Colors::signalGreen(), 3);
    circle.resize(48, 48);
    const QImage circleImage = shoot(&circle, QStringLiteral("circle-border"));
    // The centre keeps the content's coral and the top row carries the outline. The point (2, 2)
    // is about 30 from the centre of a circle of radius 24, so the square content must be clipped
    // there.
    EXPECT_PIXEL_NEAR(circleImage, 24, 24, Colors::coral());
    EXPECT_PIXEL_NEAR(circleImage, 24, 0, Colors::signalGreen());
    EXPECT_EQ(circleImage.pixelColor(2, 2).alpha(), 0);

    // The card gets no size of its own; just the border around it is resized before the picture is
    // taken.
    auto* card = new kalvo::RBView;
    card->setBackgroundColor(Colors::silver());
    kalvo::RoundedRectangleBorder rounded(card, 12, Colors::charcoal(), 2);
    rounded.resize(80, 48);
    shoot(&rounded, QStringLiteral("rounded-border"));
}

} // namespace
