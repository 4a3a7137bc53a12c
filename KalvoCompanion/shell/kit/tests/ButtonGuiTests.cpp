/*
 * Drives the kit's buttons with synthetic mouse, enter and leave events and checks what they then
 * report: titles, images, colours, sizes and enabled state. The widgets are not shown and nothing
 * is rendered; the checks read the state that the events leave behind. The recurring theme is
 * precedence: which look wins when a button is hovered, selected, ignoring clicks or disabled, and
 * what is used when a state has no value of its own.
 */
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "KalvoCompanion/shell/kit/RBButton.h"
#include "KalvoCompanion/shell/kit/SpinnerHoverableButton.h"
#include "KalvoCompanion/shell/kit/ToggleButton.h"
#include "KitGuiSupport.h"

#include <QApplication>
#include <QEnterEvent>
#include <QTest>

using kalvo::Colors;
using kalvo::RBButton;
using kalvo::RBControlState;

namespace {

// The text must be a valid colour, because the optional is dereferenced without a check.
QColor hex(const char* text)
{
    return *Colors::fromHex(QString::fromLatin1(text));
}

TEST(RBButtonTests, titleIsShownByTheLabelNotTheButton)
{
    RBButton button;
    button.resize(120, 32);
    // A null and an empty QString compare equal in Qt, so this accepts either.
    EXPECT_EQ(button.titleLabel()->text(), QString());
    button.setTitle(QStringLiteral("Sign In"));
    // The button's own title and text stay empty, so the label is the one place that holds the
    // string.
    EXPECT_EQ(button.title(), QString());
    EXPECT_EQ(button.text(), QString());
    EXPECT_EQ(button.titleLabel()->text(), QStringLiteral("Sign In"));
    const auto& shown = button.titleLabel()->attributedText();
    EXPECT_EQ(shown.foregroundColor, Colors::white());
    EXPECT_EQ(shown.font, QApplication::font());
    // Setting a title without a state leaves the table entry for normal unset, unlike images,
    // which do land there.
    EXPECT_EQ(button.title(RBControlState::normal), std::nullopt);

    // Centred in the title area, rounded to whole points.
    const QSize label = button.titleLabel()->size();
    // A label 47 wide would sit at (120 - 47) * 0.5 = 36.5, rounded to 37.
    EXPECT_EQ(button.titleLabel()->x(), qRound((120 - label.width()) * 0.5));
    EXPECT_EQ(button.titleLabel()->y(), qRound((32 - label.height()) * 0.5));
    // The left inset of 20 leaves a title area 100 wide that starts at x 20. The image view
    // ignores the inset and still fills the button.
    button.setTitleInset(kalvo::EdgeInsets { 0, 20, 0, 0 });
    EXPECT_EQ(button.titleLabel()->x(), qRound(20 + (100 - label.width()) * 0.5));
    EXPECT_EQ(button.imageView()->geometry(), button.rect());

    // Without a title for the disabled state the normal one stays, at half alpha. Once that state
    // has its own title, it is shown at full alpha, so the fading belongs to the fallback alone.
    button.setEnabled(false);
    EXPECT_EQ(button.titleLabel()->alphaValue(), 0.5);
    button.setTitle(QStringLiteral("Wait"), RBControlState::disabled);
    EXPECT_EQ(button.titleLabel()->text(), QStringLiteral("Wait"));
    EXPECT_EQ(button.titleLabel()->alphaValue(), 1.0);
}

TEST(RBButtonTests, pressingAndDisablingChangeTheBackground)
{
    RBButton button;
    button.resize(100, 30);
    button.setBackgroundColor(hex("#A347F8"), RBControlState::normal);
    button.setBackgroundColor(hex("#BF7EFA"), RBControlState::highlighted);
    EXPECT_EQ(button.backgroundColor(), hex("#A347F8"));

    // The press and release are sent apart so that the highlighted state can be looked at in
    // between.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(50, 15));
    EXPECT_TRUE(button.isHighlighted());
    EXPECT_EQ(button.backgroundColor(), hex("#BF7EFA"));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(50, 15));
    EXPECT_EQ(button.backgroundColor(), hex("#A347F8"));

    // No colour was set for the selected state, so the normal one is used.
    button.setIsSelected(true);
    EXPECT_EQ(button.backgroundColor(), hex("#A347F8"));
    button.setEnabled(false);
    // The disabled state has no colour either and falls back to normal at half alpha, although the
    // button is still selected.
    QColor faded = hex("#A347F8");
    faded.setAlphaF(0.5f);
    EXPECT_EQ(button.backgroundColor(), faded);
}

TEST(RBButtonTests, stylesSetTheirLook)
{
    // An empty optional stands for no background at all. The common style has the same colour in
    // both columns, so pressing it must not change its background.
    const struct {
        RBButton::Style style;
        qreal cornerRadius;
        kalvo::EdgeInsets inset;
        std::optional<QColor> normal;
        std::optional<QColor> pressed;
    } cases[] = {
        { RBButton::Style::common, 4, {}, Colors::blue(), Colors::blue() },
        { RBButton::Style::transparent, 0, {}, std::nullopt, std::nullopt },
        { RBButton::Style::utility, 4, { -1, 0, 1, 0 }, Colors::systemGray(), Colors::lightGray() },
        { RBButton::Style::optionsPanel, 4, {}, Colors::systemGray(), Colors::lightGray() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.style));
        RBButton button(nullptr, c.style);
        button.resize(80, 24);
        EXPECT_EQ(button.cornerRadius(), c.cornerRadius);
        EXPECT_EQ(button.titleInset(), c.inset);
        EXPECT_EQ(button.backgroundColor(), c.normal);
        QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
        EXPECT_EQ(button.backgroundColor(), c.pressed);
        QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
        button.setEnabled(false);
        // With no normal colour there is nothing to fade, so disabling must not bring up a
        // background.
        if (!c.normal) {
            EXPECT_FALSE(button.backgroundColor());
        }
    }
}

TEST(RBButtonTests, imagesMoveIntoTheStateTables)
{
    RBButton button;
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::black);
    const kalvo::KitImage black { image, QStringLiteral("dot"), true };
    button.setImage(black);
    // The setter without a state files the image under normal, which is why the plain getter stays
    // empty while the image view shows the picture.
    EXPECT_FALSE(button.image());
    EXPECT_EQ(button.image(RBControlState::normal), black);
    EXPECT_EQ(button.imageView()->image(), black);
    // The tint belongs to the highlighted state, so the black pixel turns red during the press.
    // The image is marked as a template, the kind that is meant to be tinted.
    button.setImageTintColor(Colors::red(), RBControlState::highlighted);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(2, 2));
    ASSERT_TRUE(button.imageView()->image());
    EXPECT_EQ(button.imageView()->image()->image.pixelColor(0, 0), QColor(255, 0, 0));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(2, 2));
    // Taking away the normal entry empties the view, since no other state has an image to offer.
    button.setImage(std::nullopt, RBControlState::normal);
    EXPECT_FALSE(button.imageView()->image());
}

// Taking the base class lets the toggle and symbol button tests share this check.
QList<QColor> colorsOf(const kalvo::HoverableButton& button)
{
    return button.currentColors();
}

// The three points are the local, scene and global positions. sendEvent delivers before it
// returns, so colours can be checked on the next line.
void sendEnter(QWidget* widget)
{
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(widget, &enter);
}

void sendLeave(QWidget* widget)
{
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &leave);
}

TEST(ToggleButtonTests, clicksToggleAndColoursFollowTheState)
{
    std::vector<bool> reported;
    // The symbol for the selected state comes first, the one for the normal state second.
    kalvo::ToggleButton toggle(kalvo::SymbolImage(QStringLiteral("microphone.slash.circle.fill")),
        kalvo::SymbolImage(QStringLiteral("microphone.circle.fill")),
        [&](bool selected) { reported.push_back(selected); });
    EXPECT_EQ(toggle.size(), QSize(40, 40));
    EXPECT_EQ(toggle.sizeHint(), QSize(40, 40));
    EXPECT_EQ(toggle.image()->symbol.name(), QStringLiteral("microphone.circle.fill"));
    EXPECT_EQ(colorsOf(toggle), Colors::normalSymbolColors());

    sendEnter(&toggle);
    EXPECT_EQ(colorsOf(toggle), Colors::hoveredSymbolColors());
    sendLeave(&toggle);
    EXPECT_EQ(colorsOf(toggle), Colors::normalSymbolColors());

    // One click flips the state, swaps the symbol and reports the new value once.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(reported, std::vector<bool> { true });
    EXPECT_TRUE(toggle.isSelected());
    EXPECT_EQ(toggle.image()->symbol.name(), QStringLiteral("microphone.slash.circle.fill"));
    EXPECT_EQ(colorsOf(toggle), Colors::selectedSymbolColors());
    // Selection outranks hover: entering a selected toggle keeps the selected colours.
    sendEnter(&toggle);
    EXPECT_EQ(colorsOf(toggle), Colors::selectedSymbolColors());

    // An ignored click neither flips the state nor calls the handler, but setIsSelected from code
    // still works.
    toggle.setIsIgnoreClicks(true);
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_TRUE(toggle.isSelected());
    toggle.setIsSelected(false);
    EXPECT_EQ(toggle.image()->symbol.name(), QStringLiteral("microphone.circle.fill"));
    EXPECT_EQ(colorsOf(toggle), Colors::normalSymbolColors());

    // Disabled: the disabled colours, and hover events change nothing.
    toggle.setEnabled(false);
    EXPECT_EQ(colorsOf(toggle), Colors::disabledSymbolColors());
    sendEnter(&toggle);
    EXPECT_EQ(colorsOf(toggle), Colors::disabledSymbolColors());
    sendLeave(&toggle);
    EXPECT_EQ(colorsOf(toggle), Colors::disabledSymbolColors());
}

TEST(HoverableSymbolButtonTests, paletteAndClickHandler)
{
    kalvo::HoverableSymbolButton button(kalvo::SymbolImage(QStringLiteral("plus.circle.fill")), QSize(32, 32), 24,
        kalvo::HoverableButtonColorPalette::inverted());
    EXPECT_EQ(button.sizeHint(), QSize(32, 32));
    EXPECT_EQ(colorsOf(button), (QList<QColor> { Colors::opaqueWhite(), Colors::charcoal() }));
    int clicks = 0;
    // The first click arrives before a handler is set and must pass without effect; it is not
    // delivered later, so the count ends at 1.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 10));
    button.setOnClick([&] { ++clicks; });
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicks, 1);

    button.setColorPalette(kalvo::HoverableButtonColorPalette::standard());
    button.setIsSelected(true);
    // Selected colours are expected although the pointer is inside. Once the button is deselected
    // and left, the normal ones return.
    sendEnter(&button);
    EXPECT_EQ(colorsOf(button), Colors::selectedSymbolColors());
    button.setIsSelected(false);
    sendLeave(&button);
    EXPECT_EQ(colorsOf(button), Colors::normalSymbolColors());
    // Passing no colours falls back to those of the current state instead of clearing the symbol.
    button.applySymbolColors(std::nullopt);
    EXPECT_EQ(colorsOf(button), Colors::normalSymbolColors());
}

TEST(SpinnerHoverableButtonTests, stopRestoresTheExactEnabledStateAndImage)
{
    // Both starting states are tried, because a stop that simply enabled the button would pass for
    // true and fail for false.
    for (bool enabledBefore : { true, false }) {
        SCOPED_TRACE(enabledBefore);
        auto* inner = new kalvo::HoverableSymbolButton(kalvo::SymbolImage(QStringLiteral("phone.circle.fill")));
        inner->setEnabled(enabledBefore);
        kalvo::SpinnerHoverableButton wrapper(inner);
        EXPECT_EQ(wrapper.size(), QSize(40, 40));
        EXPECT_FALSE(wrapper.isSpinning());

        wrapper.startSpinning();
        EXPECT_TRUE(wrapper.isSpinning());
        EXPECT_FALSE(inner->isEnabled());
        EXPECT_TRUE(wrapper.spinner()->isAnimating());
        // During the wait the symbol is swapped for a plain disc in a single grey, so the colour
        // list has one entry.
        EXPECT_EQ(inner->image()->symbol.name(), QStringLiteral("circle.fill"));
        EXPECT_EQ(inner->currentColors(), QList<QColor> { Colors::gray(0.75, 1) });

        wrapper.stopSpinning();
        EXPECT_FALSE(wrapper.isSpinning());
        EXPECT_FALSE(wrapper.spinner()->isAnimating());
        EXPECT_EQ(inner->isEnabled(), enabledBefore);
        EXPECT_EQ(inner->image()->symbol.name(), QStringLiteral("phone.circle.fill"));
        // The colours must match the restored state, so a button that was disabled beforehand
        // comes back in its disabled colours.
        EXPECT_EQ(
            inner->currentColors(), enabledBefore ? Colors::normalSymbolColors() : Colors::disabledSymbolColors());
    }
}

} // namespace
