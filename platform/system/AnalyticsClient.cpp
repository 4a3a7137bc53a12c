/*
 * Turns tracked actions and user-property updates into JSON events, queues them in memory and
 * posts them in batches. enqueue() either flushes at once or makes sure a timer is running.
 * flush() moves the whole queue to m_inFlight, and onReplyFinished() then drops that batch or puts
 * it back at the front. A non-empty m_inFlight doubles as the busy flag, while m_backingOff stops
 * a full queue from triggering uploads until the timer fires. Times and delays come from the
 * scheduler, held by reference, so it must outlive the client.
 */
#include "AnalyticsClient.h"

#include "platform/net/ReplyBody.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUuid>
#include <QWindow>

#include <chrono>

namespace platform {

namespace {

QString newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

AnalyticsClient::AnalyticsClient(Configuration configuration, TimerScheduler& scheduler, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_scheduler(scheduler)
    , m_network(new QNetworkAccessManager(this))
    , m_deviceId(newIdentifier())
{
    // A threshold of 0 becomes 1, so a single event triggers a flush. The cap may not be below the
    // threshold, or trimming would keep the queue from ever reaching it: with 30 and 10, the cap
    // becomes 30.
    m_configuration.flushQueueSize = std::max(1, m_configuration.flushQueueSize);
    m_configuration.maxQueuedEvents = std::max(m_configuration.flushQueueSize, m_configuration.maxQueuedEvents);
    if (!isEnabled()) {
        m_logger.log(QStringLiteral("analytics off: no API key or endpoint configured"), m_configuration.logLevel);
        return;
    }
    // The session comes first so that application_opened already carries its id; without session
    // capture the id stays -1.
    if (m_configuration.autoCapture.sessions)
        startSession();
    if (m_configuration.autoCapture.appLifecycles) {
        track(QStringLiteral("application_opened"));
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    track(QStringLiteral("application_foregrounded"));
                else if (state == Qt::ApplicationInactive || state == Qt::ApplicationHidden)
                    track(QStringLiteral("application_backgrounded"));
            });
        }
    }
    // A filter on the application object sees the events of other objects too, so windows need no
    // registration of their own.
    if (m_configuration.autoCapture.screenViews && QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

AnalyticsClient::~AnalyticsClient()
{
    if (m_configuration.autoCapture.screenViews && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    // abort() emits finished() at once, so the connection is cut first; otherwise
    // onReplyFinished() would run on a client that is being destroyed.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void AnalyticsClient::startSession()
{
    // Set before track(), because makeEvent() copies the id into session_start itself.
    m_sessionId = m_scheduler.nowMs();
    track(QStringLiteral("session_start"));
}

bool AnalyticsClient::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show) {
        auto* window = qobject_cast<QWindow*>(watched);
        const Qt::WindowType type = window ? window->type() : Qt::Widget;
        // Windows and dialogs are screens; menus, tool tips and popups are not.
        if (window && (type == Qt::Window || type == Qt::Dialog)) {
            QString name = window->title();
            if (name.isEmpty())
                name = window->objectName();
            track(QStringLiteral("screen_viewed"), Properties { { QStringLiteral("screen_name"), name } });
        }
    }
    // The base class returns false, so the event still reaches its target: the filter only
    // watches.
    return QObject::eventFilter(watched, event);
}

nlohmann::json AnalyticsClient::toJson(const PropertyValue& value)
{
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            // Strings are converted to UTF-8 for the JSON library; integers and booleans keep
            // their own JSON type, so 59 is sent as a number and not as "59".
            if constexpr (std::is_same_v<V, QString>)
                return v.toStdString();
            else
                return v;
        },
        value);
}

nlohmann::json AnalyticsClient::toJson(const Properties& properties)
{
    // Starts as an explicit object, so an empty list gives {} and not null.
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : properties)
        object[key.toStdString()] = toJson(value);
    return object;
}

nlohmann::json AnalyticsClient::makeEvent(const QString& eventType) const
{
    // Identity and time are fixed here, when the event is queued, and not when it is sent. A
    // retried batch therefore repeats the same insert_id and time for its events.
    nlohmann::json event {
        { "event_type", eventType.toStdString() },
        { "time", m_scheduler.nowMs() },
        { "insert_id", newIdentifier().toStdString() },
        { "device_id", m_deviceId.toStdString() },
        { "session_id", m_sessionId },
    };
    if (m_userId)
        event["user_id"] = m_userId->toStdString();
    return event;
}

void AnalyticsClient::track(const QString& eventType, const std::optional<Properties>& properties)
{
    if (!isEnabled())
        return;
    auto event = makeEvent(eventType);
    if (properties)
        event["event_properties"] = toJson(*properties);
    m_logger.log(QStringLiteral("track %1").arg(eventType), m_configuration.logLevel);
    enqueue(std::move(event));
}

void AnalyticsClient::identify(const QString& key, const std::optional<PropertyValue>& value)
{
    if (!isEnabled())
        return;
    auto event = makeEvent(QStringLiteral("$identify"));
    // The nested braces matter: the JSON library makes an object of a list whose elements are all
    // pairs starting with a string. For idp and google this gives {"$set": {"idp": "google"}}.
    if (value)
        event["user_properties"] = { { "$set", { { key.toStdString(), toJson(*value) } } } };
    else
        event["user_properties"] = { { "$unset", { { key.toStdString(), "-" } } } };
    m_logger.log(QStringLiteral("identify %1").arg(key), m_configuration.logLevel);
    enqueue(std::move(event));
}

void AnalyticsClient::setUserId(const std::optional<QString>& userId)
{
    m_userId = userId;
}

void AnalyticsClient::reset()
{
    // Events already queued keep the user and device ids they were built with; only later ones get
    // the new identity.
    m_userId.reset();
    m_deviceId = newIdentifier();
    m_logger.log(QStringLiteral("identity reset"), m_configuration.logLevel);
}

void AnalyticsClient::enqueue(nlohmann::json event)
{
    m_queue.push_back(std::move(event));
    // Trims from the front, so the event just added always survives.
    while (int(m_queue.size()) > m_configuration.maxQueuedEvents)
        m_queue.pop_front();
    // After a failed upload the next attempt waits for the timer, however full the queue gets.
    if (int(m_queue.size()) >= m_configuration.flushQueueSize && !m_backingOff)
        flush();
    else
        scheduleFlush();
}

void AnalyticsClient::scheduleFlush()
{
    // A running timer is left alone, so the interval counts from the first waiting event and a
    // steady stream of events cannot keep postponing the upload.
    if (m_flushTimer && m_flushTimer->isPending())
        return;
    // The pointer turns null when the client is destroyed, so an action that still runs after that
    // does nothing.
    QPointer<AnalyticsClient> self(this);
    m_flushTimer = m_scheduler.schedule(m_configuration.flushInterval, [self] {
        if (!self)
            return;
        // The wait after a failure ends here. If an upload is still in flight, flush() returns at
        // once and onReplyFinished() takes care of the queue.
        self->m_backingOff = false;
        self->flush();
    });
}

void AnalyticsClient::flush()
{
    // A full queue may ask for a flush during an upload. Nothing is lost by returning, as
    // onReplyFinished() looks at the queue again.
    if (!isEnabled() || m_queue.empty() || isUploading())
        return;
    // The events this timer was started for leave now; the next one queued starts a full interval
    // of its own.
    if (m_flushTimer)
        m_flushTimer->cancel();

    // From here isUploading() is true. The request body gets a copy of these events, so the
    // originals remain available for a retry.
    m_inFlight.assign(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
    m_queue.clear();
    nlohmann::json body {
        { "api_key", m_configuration.apiKey.toStdString() },
        { "events", m_inFlight },
    };
    QNetworkRequest request(m_configuration.endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "*/*");
    request.setTransferTimeout(30000);
    const QByteArray payload = QByteArray::fromStdString(body.dump());
    m_logger.log(QStringLiteral("uploading %1 events").arg(m_inFlight.size()), m_configuration.logLevel);
    m_reply = m_network->post(request, payload);
    // Only the status counts: a body past a few kilobytes, or an answer that takes too long,
    // ends the reply.
    discardReplyBody(m_reply, 64 * 1024);
    // Limits the whole exchange, whereas the transfer timeout only catches a stalled one. With the
    // reply as context, the timer does nothing once the reply is deleted.
    QTimer::singleShot(std::chrono::minutes(2), m_reply, [reply = m_reply.data()] { reply->abort(); });
    connect(m_reply, &QNetworkReply::finished, this, [this, reply = m_reply.data()] { onReplyFinished(reply); });
}

void AnalyticsClient::onReplyFinished(QNetworkReply* reply)
{
    // Deletion is deferred because this runs inside a signal of the reply itself.
    reply->deleteLater();
    // Without an HTTP answer the attribute is empty and converts to 0, which the retry rule below
    // treats as a transport failure.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool delivered = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    // Transport failures, overload and server errors are retried; any other refusal means the
    // batch itself is unacceptable and sending it again would not help.
    const bool retry = !delivered && (status == 0 || status == 408 || status == 429 || status >= 500);
    if (delivered) {
        m_logger.log(QStringLiteral("uploaded %1 events").arg(m_inFlight.size()), m_configuration.logLevel);
    } else {
        m_logger.logError(QStringLiteral("upload of %1 events failed (status %2, %3)%4")
                              .arg(m_inFlight.size())
                              .arg(status)
                              .arg(reply->errorString(), retry ? QStringLiteral(", will retry") : QString()));
    }
    if (retry) {
        // Walking backwards while pushing to the front keeps the order: batch a, b before a queued
        // c gives b, c and then a, b, c.
        for (auto it = m_inFlight.rbegin(); it != m_inFlight.rend(); ++it)
            m_queue.push_front(std::move(*it));
        // Events may have been queued during the upload, so the cap is applied again. With a cap
        // of 12, a failed batch of 5 and 10 newer events, the 3 oldest are dropped.
        while (int(m_queue.size()) > m_configuration.maxQueuedEvents)
            m_queue.pop_front();
    }
    // The state is settled before the signal, so a connected slot sees an idle client and may
    // queue or flush from there.
    m_inFlight.clear();
    m_reply.clear();
    m_backingOff = retry;
    emit uploadFinished(delivered);

    if (m_queue.empty())
        return;
    // Events that piled up during the upload go out at once if they fill a batch; after a
    // retryable failure even a full queue waits for the timer.
    if (!retry && int(m_queue.size()) >= m_configuration.flushQueueSize)
        flush();
    else
        scheduleFlush();
}

} // namespace platform
