#pragma once

#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "KalvoCompanion/shell/kit/RBView.h"
#include "platform/core/Published.h"

#include <QAbstractButton>
#include <QImage>
#include <QPointer>

#include <functional>
#include <vector>

namespace kalvo {

class HoverableButton;
class HoverableSymbolButton;

// The close, minimise and maximise buttons shown over the companion. Close is enabled only
// while the companion is idle once an activity source is bound.
class MentorWindowTitleBar : public RBView {
    Q_OBJECT
public:
    using Activity = MentorViewController::Activity;

    explicit MentorWindowTitleBar(QWidget* parent = nullptr);

    HoverableSymbolButton* closeButton() const { return m_closeButton; }
    HoverableSymbolButton* minimizeButton() const { return m_minimizeButton; }
    HoverableSymbolButton* maximizeButton() const { return m_maximizeButton; }

    QSize sizeHint() const override { return { 88, 64 }; }
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Follows the activity from now on, replacing an earlier binding; the source must outlive
    // the binding or be unbound first.
    void bind(platform::Published<Activity>& activity);

    // What the buttons do to the companion window; the owner installs them.
    // Close: asks the window controller's veto and closes (see closeCompanionWindow()).
    std::function<void()> closeCompanionWindow;
    // Maximise: toggles the content view's window mode.
    std::function<void()> toggleWindowMode;
    // Maximise, second step: resizes the companion window, centred in the visible frame.
    std::function<void(const QSizeF&)> resizeWindow;

    void onClose();
    void onMinimize();
    void onMaximize();

protected:
    // The buttons' shadow, drawn here rather than by a graphics effect: the bar sits in a faded
    // host, and effects do not nest (a button repainting alone came out blank).
    void paintEvent(QPaintEvent* event) override;
    void configureButton(
        HoverableSymbolButton* button, const QString& symbolName, void (MentorWindowTitleBar::*action)());

private:
    std::vector<HoverableButton*> shadowedButtons() const;
    QImage renderShadow(qreal ratio) const;

    QPointer<HoverableSymbolButton> m_closeButton;
    QPointer<HoverableSymbolButton> m_minimizeButton;
    QPointer<HoverableSymbolButton> m_maximizeButton;
    std::vector<platform::Subscription> m_dataProviderCancellables;
    QImage m_shadow;
    QString m_shadowKey;
};

// The close path of a window controller with an optional veto: none -> nothing; a veto that
// answers false leaves the window open.
template <class Controller> void closeWindowController(Controller* controller)
{
    if (!controller)
        return;
    if (controller->onShouldClose && !controller->onShouldClose(*controller))
        return;
    controller->close();
}

} // namespace kalvo
