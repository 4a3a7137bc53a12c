#pragma once

#include "TimerScheduler.h"
#include "platform/core/Logger.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace platform {

// A small product-analytics sink: events and user-property updates are queued in memory and
// POSTed as JSON batches to a collector, as soon as `flushQueueSize` are waiting or
// `flushInterval` after the first of them. Every call returns at once; nothing waits for
// delivery. Main thread only.
//
// Wire format (one request per batch):
//   {"api_key": "...", "events": [{"event_type", "time", "insert_id", "device_id", "session_id",
//     "user_id"?, "event_properties"?, "user_properties"?}]}
// A user-property update is the event "$identify" with "user_properties" {"$set": {k: v}} or
// {"$unset": {k: "-"}}.
class AnalyticsClient : public QObject {
    Q_OBJECT

public:
    using PropertyValue = std::variant<QString, qint64, bool>;
    // In the order given; keys are not repeated.
    using Properties = std::vector<std::pair<QString, PropertyValue>>;

    struct AutoCapture {
        bool sessions = false;
        bool appLifecycles = false;
        bool screenViews = false;
    };

    struct Configuration {
        // Empty: nothing is queued and nothing is sent.
        QString apiKey;
        QUrl endpoint;
        int flushQueueSize = 30;
        std::chrono::milliseconds flushInterval { 30000 };
        AutoCapture autoCapture;
        Logger::Level logLevel = Logger::Level::debug;
        // Oldest events are dropped beyond this, e.g. while the collector is unreachable.
        int maxQueuedEvents = 1000;
    };

    explicit AnalyticsClient(
        Configuration configuration, TimerScheduler& scheduler = TimerScheduler::system(), QObject* parent = nullptr);
    ~AnalyticsClient() override;

    const Configuration& configuration() const { return m_configuration; }
    bool isEnabled() const { return !m_configuration.apiKey.isEmpty() && m_configuration.endpoint.isValid(); }

    void track(const QString& eventType, const std::optional<Properties>& properties = std::nullopt);
    // Sets one user property, or clears it when `value` is none.
    void identify(const QString& key, const std::optional<PropertyValue>& value);
    void setUserId(const std::optional<QString>& userId);
    // Forgets the user: no user id and a new device id from now on.
    void reset();
    // Sends what is queued now (one request in flight at a time).
    void flush();

    std::optional<QString> userId() const { return m_userId; }
    QString deviceId() const { return m_deviceId; }
    int queuedEventCount() const { return int(m_queue.size()); }
    // Waiting to be sent, oldest first (in the wire format above).
    const std::deque<nlohmann::json>& queuedEvents() const { return m_queue; }
    bool isUploading() const { return !m_inFlight.empty(); }

    static nlohmann::json toJson(const PropertyValue& value);
    static nlohmann::json toJson(const Properties& properties);

signals:
    // After each upload, with whether the collector took the batch.
    void uploadFinished(bool delivered);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void enqueue(nlohmann::json event);
    nlohmann::json makeEvent(const QString& eventType) const;
    void scheduleFlush();
    void onReplyFinished(QNetworkReply* reply);
    void startSession();

    Configuration m_configuration;
    TimerScheduler& m_scheduler;
    Logger m_logger { "AnalyticsClient" };
    QNetworkAccessManager* m_network;
    std::unique_ptr<ScheduledTimer> m_flushTimer;
    std::deque<nlohmann::json> m_queue;
    std::vector<nlohmann::json> m_inFlight;
    QPointer<QNetworkReply> m_reply;
    std::optional<QString> m_userId;
    QString m_deviceId;
    qint64 m_sessionId = -1;
    bool m_backingOff = false;
};

} // namespace platform
