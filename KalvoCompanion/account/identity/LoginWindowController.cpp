/*
 * Builds the top-level black window around one login view, sizes and centres it, and hands its
 * closing to a callback set from outside.
 */
#include "LoginWindowController.h"

#include "LoginViewController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace kalvo {

LoginWindowController* LoginWindowController::makeFromStoryboard()
{
    return new LoginWindowController();
}

LoginWindowController::LoginWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_viewController(new LoginViewController(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_viewController);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);
    resize(1080, 800);
    // Must follow resize(), as the position is worked out from the window's size.
    centerWindow();
}

void LoginWindowController::showWindow()
{
    show();
    raise();
    activateWindow();
}

void LoginWindowController::centerWindow()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect visible = screen->availableGeometry();
    // On a 1920 x 1080 area starting at 0,0 the centre is (959, 539); taking off (540, 400) puts
    // the window at (419, 139).
    move(visible.center() - QPoint(width() / 2, height() / 2));
}

void LoginWindowController::closeEvent(QCloseEvent* event)
{
    if (onShouldClose)
        onShouldClose(this);
    event->accept();
}

} // namespace kalvo
