#pragma once

#include "SecretRecordSource.h"
#include "platform/core/Logger.h"
#include "platform/net/HttpClient.h"

#include <QUrl>

namespace kalvo {

// Queries a public CloudKit database through CloudKit Web Services:
// POST <base>/database/1/<container>/<environment>/public/records/query?ckAPIToken=<token>.
// Only the first batch of results is read.
class CloudKitWebServicesSource : public SecretRecordSource {
public:
    struct Settings {
        QUrl baseURL = QUrl(QStringLiteral("https://api.apple-cloudkit.com"));
        QString container;
        QString environment = QStringLiteral("production");
        QString apiToken; // from configuration; never logged
    };

    CloudKitWebServicesSource(Settings settings, platform::HttpClient& http);

    QCoro::Task<std::vector<SecretValue>> fetchRecords(
        QString recordType, QString key, platform::CancelToken token) override;

    QUrl queryURL() const;
    static platform::json::Json queryBody(const QString& recordType, const QString& key);
    // Reads a query reply; throws Error for an error reply or a failed record.
    static std::vector<SecretValue> parseReply(int statusCode, const QByteArray& body);

private:
    Settings m_settings;
    platform::HttpClient& m_http;
    platform::Logger m_logger { "CloudKitManager" };
};

} // namespace kalvo
