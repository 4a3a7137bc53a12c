/*
 * Builds the small sharing bar, a label with two buttons, and places it on the shared display;
 * clicks go out through onChange and onStop.
 */
#include "SharingIndicator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace kalvo {

SharingIndicator::SharingIndicator()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_label(new QLabel(this))
    , m_change(new QPushButton(QStringLiteral("Change…"), this))
    , m_stop(new QPushButton(QStringLiteral("Stop Sharing"), this))
{
    setWindowTitle(QStringLiteral("Screen Sharing"));
    // Together with WindowDoesNotAcceptFocus this leaves the keyboard focus in the window the user
    // is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 8, 8, 8);
    layout->setSpacing(8);
    layout->addWidget(m_label);
    layout->addWidget(m_change);
    layout->addWidget(m_stop);
    // The callback is looked up at each click, so it may be set after construction or left empty.
    connect(m_change, &QPushButton::clicked, this, [this] {
        if (onChange)
            onChange();
    });
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (onStop)
            onStop();
    });
}

void SharingIndicator::showFor(const platform::X11Display& display, const QString& caption, bool allowsChanging)
{
    m_label->setText(QStringLiteral("Sharing “%1”").arg(caption));
    m_change->setVisible(allowsChanging);
    // The new caption changes the width, so the size must be settled before centring: a 400 wide
    // bar on a 2560 wide display at x 1920 goes to 1920 + 1080 = 3000.
    adjustSize();
    // At the top of the shared display, in the middle.
    move(display.bounds.x + (display.bounds.width - width()) / 2, display.bounds.y + 8);
    show();
    raise();
}

} // namespace kalvo
