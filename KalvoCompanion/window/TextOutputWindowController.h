#pragma once

#include "LiveSessionServices.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace kalvo {

class MarkDownTextViewController;

// The floating window that shows an answer being written (an article, a canvas) as Markdown.
// It keeps its own contents once the session has forgotten it; closing it tells the session.
class TextOutputWindowController : public TextOutputWindow {
public:
    explicit TextOutputWindowController(const QString& title);
    ~TextOutputWindowController() override;

    // A new window, shown and centred; the window deletes itself when the user closes it.
    static std::shared_ptr<TextOutputWindow> show(const QString& title);

    QString text() const override;
    void setText(const QString& text) override;
    void setDisableControls(bool disable) override;
    bool disableControls() const override;
    void setOnClose(std::function<void()> onClose) override;
    void closeWindow() override;

    QWidget* window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
    QPointer<MarkDownTextViewController> m_controller;
    std::shared_ptr<std::function<void()>> m_onClose = std::make_shared<std::function<void()>>();
};

} // namespace kalvo
