#include "SoftwareUpdater.h"

#include "SoftwareVersion.h"
#include "UpdateFeed.h"
#include "platform/net/HttpClient.h"

namespace kalvo {

namespace {

const QString productName = QStringLiteral("Kalvo Companion");

Alert makeAlert(const QString& message, const QString& information, Alert::Style style,
    QStringList buttons = { QStringLiteral("OK") })
{
    Alert alert;
    alert.messageText = message;
    alert.informativeText = information;
    alert.alertStyle = style;
    alert.buttons = std::move(buttons);
    return alert;
}

Alert failure(const QString& reason)
{
    return makeAlert(QStringLiteral("Could not check for updates"), reason, Alert::Style::warning);
}

QString reasonFor(const platform::HttpError& error)
{
    if (error.kind() == platform::HttpError::Kind::unacceptableStatus)
        return QStringLiteral("The update server answered with HTTP status %1.").arg(error.statusCode());
    return QStringLiteral("The update server could not be reached (%1).").arg(error.description());
}

} // namespace

struct SoftwareUpdater::Outcome {
    Alert alert;
    bool isNewer = false;
    // The newer version's page, opened by the alert's first button.
    std::optional<QUrl> page;
};

SoftwareUpdater::SoftwareUpdater(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.presentAlert)
        m_options.presentAlert = [](const Alert& alert, std::function<void(int)> completion) {
            alert.present(nullptr, true, std::move(completion));
        };
}

SoftwareUpdater::~SoftwareUpdater() = default;

void SoftwareUpdater::startUpdater()
{
    if (!m_options.feedURL) {
        m_logger.logInfo(QStringLiteral("No update feed is configured"));
        return;
    }
    begin(Report::newerOnly);
}

void SoftwareUpdater::checkForUpdates()
{
    if (!m_options.feedURL) {
        present(
            makeAlert(QStringLiteral("Updates are not available"),
                QStringLiteral("No update feed is configured, so %1 cannot look for a newer version.").arg(productName),
                Alert::Style::informational),
            {});
        return;
    }
    if (isChecking()) {
        // The check under way answers the user.
        m_report = Report::everything;
        return;
    }
    begin(Report::everything);
}

void SoftwareUpdater::begin(Report report)
{
    m_report = report;
    m_check.start(&SoftwareUpdater::check, this);
}

QCoro::Task<> SoftwareUpdater::check(platform::CancelToken token, SoftwareUpdater* self)
{
    // `self` is touched only while the token stands: the updater cancels it when it goes.
    platform::HttpClient& http = self->m_options.http ? *self->m_options.http : platform::HttpClient::shared();
    platform::HttpRequest request = platform::HttpRequest::get(*self->m_options.feedURL);
    request.timeout = self->m_options.timeout;
    request.setHeader("Accept", "application/json");
    Outcome outcome;
    try {
        const platform::HttpResponse response = co_await http.send(std::move(request), token);
        if (token.isCancelled())
            co_return;
        response.validate();
        const auto feed = UpdateFeed::decode(response.body);
        if (feed)
            outcome = self->outcomeOf(feed.value());
        else
            outcome.alert = failure(QStringLiteral("The update feed could not be read: %1.").arg(feed.error().message));
    } catch (const platform::HttpError& error) {
        if (token.isCancelled() || error.kind() == platform::HttpError::Kind::cancelled)
            co_return;
        outcome.alert = failure(reasonFor(error));
    }
    self->finish(std::move(outcome));
}

SoftwareUpdater::Outcome SoftwareUpdater::outcomeOf(const UpdateFeed& feed) const
{
    Outcome outcome;
    const auto ours = SoftwareVersion::parse(m_options.currentVersion);
    if (!ours) {
        outcome.alert = failure(QStringLiteral("This build has no version number to compare."));
        return outcome;
    }
    const QString newest = feed.version.text();
    if (feed.version <= *ours) {
        const QString detail = feed.version == *ours
            ? QStringLiteral("%1 %2 is the newest version.").arg(productName, ours->text())
            : QStringLiteral("You have %1 %2; the newest release the update feed names is %3.")
                  .arg(productName, ours->text(), newest);
        outcome.alert = makeAlert(QStringLiteral("You're up to date"), detail, Alert::Style::informational);
        return outcome;
    }
    outcome.isNewer = true;
    const QString message = QStringLiteral("%1 %2 is available").arg(productName, newest);
    QString detail = QStringLiteral("You have version %1.").arg(ours->text());
    if (feed.pageURL) {
        outcome.page = feed.pageURL;
        outcome.alert = makeAlert(message, detail + QStringLiteral(" Open its page to download it."),
            Alert::Style::informational, { QStringLiteral("Open Page"), QStringLiteral("Later") });
        return outcome;
    }
    if (feed.pageRefused)
        detail += QStringLiteral(" The update feed gives no secure page for it, so none is opened.");
    outcome.alert = makeAlert(message, detail, Alert::Style::informational);
    return outcome;
}

void SoftwareUpdater::finish(Outcome outcome)
{
    m_logger.logInfo(
        QStringLiteral("Update check: %1 (%2)").arg(outcome.alert.messageText, outcome.alert.informativeText));
    if (m_report == Report::newerOnly && !outcome.isNewer)
        return;
    std::function<void(int)> completion;
    if (outcome.page) {
        completion = [open = m_options.openURL, page = *outcome.page](int response) {
            if (response == openPageResponse && open)
                open(page);
        };
    }
    present(outcome.alert, std::move(completion));
}

void SoftwareUpdater::present(const Alert& alert, std::function<void(int)> completion)
{
    // Alerts run a loop of their own: shown from the main loop, never inside the check.
    QMetaObject::invokeMethod(
        this,
        [this, alert, completion = std::move(completion)]() mutable {
            m_options.presentAlert(alert, [completion = std::move(completion)](int response) {
                if (completion)
                    completion(response);
            });
        },
        Qt::QueuedConnection);
}

} // namespace kalvo
