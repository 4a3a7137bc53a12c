#pragma once

#include "KalvoCompanion/calls/WebRTCSocketClient.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace kalvo {

class CallerAvatarView;

// The incoming-call panel: the caller's avatar, "<name> is calling", a hint and the Accept and
// Decline buttons. It reports one result to whoever showed it: accept, decline, or a time-out
// after 30 seconds on screen. Main thread only. The view is built on first use of view().
class IncomingCallController : public QObject {
    Q_OBJECT
public:
    enum class Result { accept, decline, timeout, declinedByRemote };
    using ResolveCallHandler = std::function<void(Result result)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds answerTimeout { 30 };
    static constexpr int windowMargin = 16;
    // Where the window starts (just beyond the screen's right edge) and where it slides to, in
    // screen coordinates; `screen` and `available` are the screen's full and usable frames.
    struct SlideGeometry {
        QPoint start;
        QPoint target;
    };
    static SlideGeometry slideInGeometry(
        const QRect& screen, const QRect& available, const QSize& panel, int topSafeAreaInset = 0);
    // The picture of a data URL: Base64 after its 23-character prefix; null when it is not one.
    static QImage avatarImage(const QString& dataURL);

    explicit IncomingCallController(QObject* parent = nullptr);
    ~IncomingCallController() override;

    virtual QWidget* view() const;
    // Fills the title, the hint and the avatar from userInfo; does nothing before the view exists.
    virtual void updateCallerViews();
    // Places the panel's window beyond the right edge of the main screen and animates it in.
    virtual void slideInWindow();

    void onAcceptCall();
    void onDeclineCall();
    // The timer's check: reports the time-out once more than 30 seconds have passed on screen.
    void updateTime();

    std::optional<WebRTCSocketClient::User> userInfo;
    ResolveCallHandler resolveCallHandler;
    // Tests move time by hand.
    Clock now = [] { return std::chrono::steady_clock::now(); };

    QWidget* avatarViewContainer() const { return m_avatarViewContainer; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* subtitleLabel() const { return m_subtitleLabel; }
    QPushButton* acceptButton() const { return m_acceptButton; }
    QPushButton* declineButton() const { return m_declineButton; }
    CallerAvatarView* avatarIconView() const { return m_avatarIconView; }
    QTimer* timer() const { return m_timer; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadView() const;
    void viewDidAppear();
    void viewDidDisappear();
    void resolve(Result result);

    mutable QPointer<QWidget> m_view;
    mutable QWidget* m_avatarViewContainer = nullptr;
    mutable QLabel* m_titleLabel = nullptr;
    mutable QLabel* m_subtitleLabel = nullptr;
    mutable QPushButton* m_declineButton = nullptr;
    mutable QPushButton* m_acceptButton = nullptr;
    mutable CallerAvatarView* m_avatarIconView = nullptr;
    QTimer* m_timer = nullptr;
    std::chrono::steady_clock::time_point presentDate = std::chrono::steady_clock::now();
    bool resolved = false;
};

} // namespace kalvo
