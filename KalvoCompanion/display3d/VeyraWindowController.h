#pragma once

#include "KalvoCompanion/display3d/VeyraDeviceManager.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/shell/kit/RBWindowController.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QColor>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTime>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace kalvo {

// What the idle overlay shows; written by the 3D display's view controller.
class IdleOverlayVM : public QObject {
    Q_OBJECT
public:
    QString currentTime() const { return m_currentTime; }
    void setCurrentTime(const QString& time);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor& color);

signals:
    void changed();

private:
    QString m_currentTime;
    QColor m_backgroundColor { 0, 0, 0, 128 };
};

// The idle overlay: the background colour over everything and a large thin clock at 71 % of
// the height.
class VeyraIdleOverlayView : public QWidget {
public:
    VeyraIdleOverlayView(IdleOverlayVM& model, QWidget* parent = nullptr);
    // The clock's font size for the height (0.18 h), shrunk to at most half when it does not fit.
    QFont clockFont() const;
    // Where the clock's centre lies.
    QPointF clockCentre() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    IdleOverlayVM& m_model;
};

// The 3D display window's content: hosts the companion while it is shown on the accessory and
// the idle clock overlay above it.
class VeyraViewController : public QObject {
    Q_OBJECT
public:
    explicit VeyraViewController(QObject* parent = nullptr);
    ~VeyraViewController() override;

    // The root view (owned by the window it is put in); made on first use.
    QWidget* view();

    // Adds the companion as a child, sets its content view's display mode to external and puts
    // the content view under the idle overlay; on a v0 accessory it sits 18 points lower.
    virtual void embed(MentorViewController* controller);
    // Removes the embedded companion view controller and its content view.
    virtual void removeMentorViewController();

    void viewWillAppear();
    void viewWillDisappear();
    void setIdleOverlayVisible(bool visible);

    // "h:mm AP" in the locale, hour without a leading zero.
    static QString formatTime(const QTime& time, const QLocale& locale = QLocale());

    IdleOverlayVM idleOverlayVM;
    QPointer<VeyraIdleOverlayView> idleOverlayVC;
    QPointer<QTimer> timer;
    QString currentTime;
    std::vector<platform::Subscription> observableSubscribers;

    // The idle-mode flag (the idle observer's by default) and the connected accessory.
    platform::Published<bool>* idleMode = nullptr;
    std::function<std::optional<VeyraDevice>()> connectedDevice;
    // The clock's source of the current time.
    std::function<QTime()> now = [] { return QTime::currentTime(); };

    const std::vector<QPointer<MentorViewController>>& children() const { return m_children; }

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void layoutContent();
    void startClock();
    void tick();

    QPointer<QWidget> m_view;
    std::vector<QPointer<MentorViewController>> m_children;
    QPointer<QWidget> m_content;
    int m_contentTopInset = 0;
    int m_fadeGeneration = 0;
};

// The full-screen window on the 3D display (identifier "VeyraWindowController"). It stays on its
// own screen when shown and never takes the keyboard focus.
class VeyraWindowController : public RBWindowController {
    Q_OBJECT
public:
    using RBWindowController::RBWindowController;
    ~VeyraWindowController() override = default;

    static std::unique_ptr<VeyraWindowController> make();

    bool prefersCurrentScreen() const override { return true; }
    // Null when the content view controller is not the 3D display's.
    virtual VeyraViewController* veyraViewController() const { return m_content; }

private:
    QPointer<VeyraViewController> m_content;
};

} // namespace kalvo
