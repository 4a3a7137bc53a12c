#pragma once

#include "GeneralAuth.h"

#include <QPointer>
#include <QProgressBar>
#include <QWidget>

namespace kalvo {

// Hosts a web login in a window of its own with a busy indicator. Nothing in the application
// fills it today; kept for hosts that show the login outside the login window.
class QNSDKWebViewControllerContainer : public QWidget {
    Q_OBJECT

public:
    explicit QNSDKWebViewControllerContainer(QWidget* parent = nullptr);

    QProgressBar* spinner() const { return m_spinner; }
    GeneralAuth::WebViewController* webViewController = nullptr;

    bool isProcessing() const { return m_isProcessing; }
    void setProcessing(bool processing);

    void embedWebViewController();
    void centerWindowOnMainScreen();
    void closeWebViewController();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<QProgressBar> m_spinner;
    bool m_isProcessing = false;
};

} // namespace kalvo
