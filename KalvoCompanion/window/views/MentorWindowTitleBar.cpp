#include "MentorWindowTitleBar.h"

#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "WindowGeometry.h"

#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QScreen>

namespace kalvo {

MentorWindowTitleBar::MentorWindowTitleBar(QWidget* parent)
    : RBView(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 128));
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(3 * 2);
    setGraphicsEffect(shadow);
    // Palette white then dark grey: the symbol's layers take them in order.
    HoverableButtonColorPalette palette;
    const QList<QColor> colors { Colors::white(), Colors::darkGray() };
    palette.normalStateColors = palette.hoveredStateColors = palette.selectedStateColors = colors;
    palette.disabledStateColors = { QColor(255, 255, 255, 90), QColor(85, 85, 85, 90) };
    m_closeButton = new HoverableSymbolButton(SymbolImage(), QSize(24, 32), 18, palette, this);
    m_minimizeButton = new HoverableSymbolButton(SymbolImage(), QSize(24, 32), 18, palette, this);
    m_maximizeButton = new HoverableSymbolButton(SymbolImage(), QSize(24, 32), 18, palette, this);
    configureButton(m_closeButton, QStringLiteral("xmark.circle.fill"), &MentorWindowTitleBar::onClose);
    configureButton(m_minimizeButton, QStringLiteral("minus.circle.fill"), &MentorWindowTitleBar::onMinimize);
    configureButton(m_maximizeButton, QStringLiteral("plus.circle.fill"), &MentorWindowTitleBar::onMaximize);
    const auto frames = windowgeometry::titleBarButtonFrames();
    const std::array<QAbstractButton*, 3> buttons { m_closeButton, m_minimizeButton, m_maximizeButton };
    for (size_t i = 0; i < buttons.size(); ++i)
        buttons[i]->setGeometry(windowgeometry::toWidgetRect(frames[i], 64).toRect());
}

void MentorWindowTitleBar::configureButton(
    HoverableSymbolButton* button, const QString& symbolName, void (MentorWindowTitleBar::*action)())
{
    // A symbol that does not exist leaves the button without an image.
    if (SymbolImage::exists(symbolName))
        button->setImage(
            SymbolButtonImage { SymbolImage(symbolName), button->colors(HoverableButton::ColorList::normal) });
    else
        button->setImage(std::nullopt);
    button->setOnClick([this, action] { (this->*action)(); });
}

void MentorWindowTitleBar::bind(platform::Published<Activity>& activity)
{
    m_dataProviderCancellables.clear();
    QPointer<MentorWindowTitleBar> self(this);
    m_dataProviderCancellables.push_back(activity.subscribe(
        [self](const Activity& value) {
            if (self)
                self->m_closeButton->setEnabled(value == Activity::idle);
        },
        platform::Delivery::queued));
}

void MentorWindowTitleBar::onClose()
{
    if (closeCompanionWindow)
        closeCompanionWindow();
}

void MentorWindowTitleBar::onMinimize()
{
    QWidget* own = window();
    if (own == this && !isVisible())
        return;
    own->showMinimized();
}

void MentorWindowTitleBar::onMaximize()
{
    if (toggleWindowMode)
        toggleWindowMode();
    // Whatever mode the toggle produced, the window ends at the expanded size.
    std::optional<windowgeometry::MainScreen> screen;
    if (const QScreen* main = QGuiApplication::primaryScreen())
        screen = windowgeometry::MainScreen { main->geometry(), main->availableGeometry() };
    if (resizeWindow)
        resizeWindow(windowgeometry::windowSize(WindowMode::expanded, screen));
}

} // namespace kalvo
