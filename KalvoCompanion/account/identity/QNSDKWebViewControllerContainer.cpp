/*
 * Moves a web login's view into this widget and runs a busy indicator around it. Showing the
 * widget centres its window and turns the indicator on, and embedding the view turns it off, so
 * the view is embedded after the show. Closing hands the view back without a parent.
 */
#include "QNSDKWebViewControllerContainer.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace kalvo {

QNSDKWebViewControllerContainer::QNSDKWebViewControllerContainer(QWidget* parent)
    : QWidget(parent)
    , m_spinner(new QProgressBar(this))
{
    // An empty range makes the bar show endless activity instead of a percentage.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->hide();
    setAutoFillBackground(true);
}

void QNSDKWebViewControllerContainer::setProcessing(bool processing)
{
    m_isProcessing = processing;
    if (m_spinner)
        m_spinner->setVisible(processing);
}

void QNSDKWebViewControllerContainer::embedWebViewController()
{
    if (!webViewController)
        return;
    QWidget* view = webViewController->view();
    if (!view || view->parentWidget() == this)
        return;
    view->setParent(this);
    view->setGeometry(rect());
    if (!layout())
        new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
    layout()->addWidget(view);
    view->show();
    setProcessing(false);
}

void QNSDKWebViewControllerContainer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    centerWindowOnMainScreen();
    setProcessing(true);
}

void QNSDKWebViewControllerContainer::centerWindowOnMainScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    QWidget* top = window();
    if (!screen || !top)
        return;
    const QRect visible = screen->availableGeometry();
    const QRect frame = top->frameGeometry();
    // For a 1920-pixel screen at 0, center() is 959, so an 800-pixel frame goes to 959.5 - 400 =
    // 559.5, rounded to 560.
    top->move(qRound(visible.center().x() + 0.5 - frame.width() / 2.0),
        qRound(visible.center().y() + 0.5 - frame.height() / 2.0));
}

void QNSDKWebViewControllerContainer::closeWebViewController()
{
    if (!webViewController)
        return;
    QWidget* view = webViewController->view();
    if (view && view->parentWidget() == this) {
        if (layout())
            layout()->removeWidget(view);
        // A child would be deleted with this container; without a parent the view lives on.
        view->setParent(nullptr);
    }
}

} // namespace kalvo
