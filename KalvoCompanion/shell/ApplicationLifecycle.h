#pragma once

#include <QObject>

#include <functional>

namespace kalvo {

// What termination asks of the application's delegate.
class ApplicationTerminationDelegate {
public:
    enum class TerminateReply { terminateCancel, terminateNow, terminateLater };

    virtual ~ApplicationTerminationDelegate() = default;
    virtual TerminateReply applicationShouldTerminate() = 0;
    virtual void applicationWillTerminate() = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() const = 0;
};

// The application side of termination: asks the delegate, waits for a deferred answer, runs
// the delegate's will-terminate steps once and quits. Also ends the program when the user closes
// its last window and on SIGTERM/SIGINT, through the same steps; a plain quit() still runs the
// will-terminate steps once. A window the program closes itself (the login window giving way to
// the next one) never ends it, nor does a dialog the user dismisses.
class ApplicationLifecycle : public QObject {
    Q_OBJECT
public:
    // `quit` ends the event loop (QCoreApplication::quit by default).
    explicit ApplicationLifecycle(std::function<void()> quit = {}, QObject* parent = nullptr);
    ~ApplicationLifecycle() override;

    void setDelegate(ApplicationTerminationDelegate* delegate);

    // The user or the system asks to quit.
    void terminate();
    // The delegate's deferred answer.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // Routes SIGTERM and SIGINT to terminate().
    void handleUnixSignals();

    bool isTerminating() const { return m_awaitingReply || m_finished; }
    // The program is quitting: its windows are being closed, and none may refuse (a refusal
    // would cancel the quit).
    static bool isQuitting();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish();
    // The user closed one of the program's windows: with none left, the program ends.
    void userClosedWindow();

    std::function<void()> m_quit;
    ApplicationTerminationDelegate* m_delegate = nullptr;
    bool m_awaitingReply = false;
    bool m_finished = false;
};

} // namespace kalvo
