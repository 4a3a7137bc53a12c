#pragma once

#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/shell/AppDelegateServices.h"
#include "platform/core/Async.h"
#include "platform/core/Logger.h"

#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace platform {
class HttpClient;
}

namespace kalvo {

struct UpdateFeed;

// The software updater: reads the update feed (UpdateFeed) and compares its version with ours.
// A check the user asks for always ends in an alert: up to date, a newer version with a button
// that opens its page, or why no answer came (no feed configured, server unreachable, feed
// unreadable). The check at start is quiet and speaks only of a newer version. Main thread.
class SoftwareUpdater : public QObject, public SoftwareUpdaterInterface {
public:
    // Shows the alert; `completion` gets the response (alertFirstButtonReturn + the button's index).
    using PresentAlert = std::function<void(const Alert& alert, std::function<void(int)> completion)>;

    struct Options {
        // Where the feed is read; none when the configuration names none.
        std::optional<QUrl> feedURL;
        // This build's version.
        QString currentVersion;
        // Not owned; the shared client when null.
        platform::HttpClient* http = nullptr;
        // Alert::present, modal, by default.
        PresentAlert presentAlert;
        // Opens a release page (always https) in the browser.
        std::function<void(const QUrl&)> openURL;
        std::chrono::milliseconds timeout { 15000 };
    };

    // The buttons of the alert for a newer version with a page.
    static constexpr int openPageResponse = alertFirstButtonReturn;

    explicit SoftwareUpdater(Options options, QObject* parent = nullptr);
    ~SoftwareUpdater() override;

    // Checks quietly: only a newer version is reported.
    void startUpdater() override;
    // Checks and reports whatever comes of it; during a quiet check, that check reports.
    void checkForUpdates() override;

    bool isChecking() const { return m_check.isRunning(); }

private:
    enum class Report { newerOnly, everything };
    struct Outcome;

    void begin(Report report);
    static QCoro::Task<> check(platform::CancelToken token, SoftwareUpdater* self);
    Outcome outcomeOf(const UpdateFeed& feed) const;
    void finish(Outcome outcome);
    void present(const Alert& alert, std::function<void(int)> completion);

    Options m_options;
    Report m_report = Report::newerOnly;
    platform::Logger m_logger { "SoftwareUpdater" };
    // Last: cancelled first when the updater goes.
    platform::TaskHandle m_check;
};

} // namespace kalvo
