/*
 * Shows Markdown in a floating window and reports its closing through a callback. The window
 * deletes itself when closed, so the controller watches it and the text view through guarded
 * pointers; afterwards reads give an empty text or false, and writes do nothing. Both sides share
 * the slot that holds the callback, so either may go first.
 */
#include "TextOutputWindowController.h"

#include "KalvoCompanion/lists/MarkDownTextViewController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace kalvo {

namespace {

// Tells its owner when the user closes it.
class TextOutputWindowWidget : public QWidget {
public:
    explicit TextOutputWindowWidget(std::shared_ptr<std::function<void()>> onClose)
        : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint)
        , m_onClose(std::move(onClose))
    {
        setAttribute(Qt::WA_DeleteOnClose);
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The slot is emptied before the call, so the callback runs at most once and may itself
        // change the slot.
        if (auto onClose = std::exchange(*m_onClose, nullptr))
            onClose();
        QWidget::closeEvent(event);
    }

private:
    std::shared_ptr<std::function<void()>> m_onClose;
};

} // namespace

TextOutputWindowController::TextOutputWindowController(const QString& title)
{
    auto* window = new TextOutputWindowWidget(m_onClose);
    window->setWindowTitle(title);
    window->resize(560, 640);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    m_controller = new MarkDownTextViewController(window);
    layout->addWidget(m_controller);
    m_window = window;
}

// Leaves the window open, with its own share of the callback slot.
TextOutputWindowController::~TextOutputWindowController() = default;

std::shared_ptr<TextOutputWindow> TextOutputWindowController::show(const QString& title)
{
    auto controller = std::make_shared<TextOutputWindowController>(title);
    QWidget* window = controller->window();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // A 560 by 640 frame on a free area of 1920 by 1080 at the origin lands at 680, 220.
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    return controller;
}

QString TextOutputWindowController::text() const
{
    return m_controller ? m_controller->model().textPublisher().value() : QString();
}

void TextOutputWindowController::setText(const QString& text)
{
    if (m_controller)
        m_controller->setText(text);
}

void TextOutputWindowController::setDisableControls(bool disable)
{
    if (m_controller)
        m_controller->model().disableControlsPublisher() = disable;
}

bool TextOutputWindowController::disableControls() const
{
    return m_controller && m_controller->model().disableControlsPublisher().value();
}

void TextOutputWindowController::setOnClose(std::function<void()> onClose)
{
    *m_onClose = std::move(onClose);
}

// The slot is cleared first, so a close from code is not reported as one by the user.
void TextOutputWindowController::closeWindow()
{
    *m_onClose = nullptr;
    if (m_window)
        m_window->close();
}

} // namespace kalvo
