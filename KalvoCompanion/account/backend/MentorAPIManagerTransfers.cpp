// File uploads (slot, block-blob PUT, completion) and the streamed artifact answer.
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "MentorAPIManager.h"
#include "platform/net/EarlyReply.h"
#include "platform/net/ReplyBody.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace kalvo {

namespace pj = platform::json;

namespace {

bool isUploadableFile(const QString& filePath)
{
    static const char* const allowed[] = { "image/jpeg", "image/png", "application/pdf" };
    const QMimeDatabase database;
    const auto byName = database.mimeTypeForFile(filePath, QMimeDatabase::MatchExtension);
    const auto type = byName.isDefault() ? database.mimeTypeForFile(filePath) : byName;
    for (const char* name : allowed) {
        if (type.inherits(QLatin1String(name)))
            return true;
    }
    return false;
}

// A refusing store's reason in one line: the status, its error code and the start of its message.
// Both are the store's to choose: bounded, and made printable.
QString storeRefusal(int status, const QByteArray& errorCode, const QByteArray& message)
{
    constexpr qsizetype maximumReasonBytes = 300;
    const auto printable = [](const QByteArray& bytes) {
        QString text = QString::fromUtf8(bytes.left(maximumReasonBytes));
        for (QChar& c : text) {
            if (!c.isPrint())
                c = QLatin1Char(' ');
        }
        return text.simplified();
    };
    QString reason = QStringLiteral("HTTP %1").arg(status);
    if (const QString code = printable(errorCode); !code.isEmpty())
        reason += QStringLiteral(" (") + code + QLatin1Char(')');
    if (const QString text = printable(message); !text.isEmpty())
        reason += QStringLiteral(": ") + text;
    return reason;
}

// Sends the file's bytes to block-blob storage, streamed from disk; 201 is the only success. A
// refusal is logged with the store's reason (the failure itself carries none).
QCoro::Task<> putBlockBlob(QNetworkAccessManager* manager, QUrl uploadUrl, QString filePath,
    platform::CancelToken token, const platform::Logger& logger)
{
    auto file = std::make_shared<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly))
        throw platform::HttpError(platform::HttpError::Kind::transport, file->errorString());
    QNetworkRequest request(uploadUrl);
    request.setTransferTimeout(60'000);
    request.setRawHeader("x-ms-blob-type", "BlockBlob");
    request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
    std::unique_ptr<QNetworkReply> reply(manager->put(request, file.get()));
    // Only the status counts: the store's answer past a few kilobytes ends the reply.
    platform::discardReplyBody(reply.get(), 64 * 1024);
    auto abort = token.onCancel([reply = QPointer<QNetworkReply>(reply.get())] {
        QMetaObject::invokeMethod(reply, [reply] {
            if (reply)
                reply->abort();
        });
    });
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(-1));
    abort.reset();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (reply->error() == QNetworkReply::OperationCanceledError)
            throw platform::HttpError(platform::HttpError::Kind::cancelled, reply->errorString());
        // A store that refuses at once answers before the body and closes; the network stack,
        // still sending, never reads that answer. Asked again with the head alone, the store
        // says it before any byte of the body.
        const QString failure = reply->errorString();
        std::vector<std::pair<QByteArray, QByteArray>> headers { { "x-ms-blob-type", "BlockBlob" } };
        auto asking = platform::replyBeforeBody(
            uploadUrl, QByteArrayLiteral("PUT"), std::move(headers), file->size(), std::chrono::seconds(10), token);
        const auto early = co_await std::move(asking);
        // A cancel while the store is asked ends the asking at once, and the upload as cancelled.
        if (token.isCancelled())
            throw platform::HttpError(
                platform::HttpError::Kind::cancelled, QStringLiteral("The upload was cancelled."));
        if (!early || early->statusCode < 400)
            throw platform::HttpError(platform::HttpError::Kind::transport, failure);
        logger.logError(QStringLiteral("The storage refused the upload: ")
            + storeRefusal(early->statusCode, early->header("x-ms-error-code"), early->body));
        throw MentorAPIManager::FailureError(MentorAPIManager::Failure::fileUploadFailed);
    }
    if (status.toInt() != 201) {
        logger.logError(QStringLiteral("The storage refused the upload: ")
            + storeRefusal(status.toInt(), reply->rawHeader("x-ms-error-code"), reply->read(300)));
        throw MentorAPIManager::FailureError(MentorAPIManager::Failure::fileUploadFailed);
    }
}

} // namespace

QCoro::Task<QString> MentorAPIManager::uploadFile(QString filePath, platform::CancelToken token)
{
    const auto credentials = m_environment.credentials ? m_environment.credentials->credentials() : std::nullopt;
    if (!credentials || !credentials->organizationId)
        throw FailureError(Failure::misssingRequiredParameter);
    if (!isUploadableFile(filePath))
        throw FailureError(Failure::fileUploadStartFailed);
    const QString organization = companionPathSegment(*credentials->organizationId);
    // One body, sent with the slot request and again with the completion.
    const QByteArray body = pj::dumpBytes(nlohmann::json {
        { "originalFileName", QFileInfo(filePath).fileName().toStdString() },
        { "organization_id", credentials->organizationId->toStdString() },
        { "token", credentials->accessToken.toStdString() },
    });

    auto slotRequest = makeRequest(Route::organizations, "POST", organization + QStringLiteral("/uploads"));
    slotRequest.body = body;
    const auto slot = co_await perform<UploadFileInitializationResponse>(std::move(slotRequest), token);

    co_await putBlockBlob(http().manager(), slot.uploadUrl, filePath, token, logger);

    auto completeRequest = makeRequest(Route::organizations, "POST",
        organization + QStringLiteral("/uploads/") + companionPathSegment(slot.id) + QStringLiteral("/complete"));
    completeRequest.body = body;
    co_await perform<FinalizeUploadResponse>(std::move(completeRequest), token);
    co_return slot.id;
}

platform::Channel<ArtifactResponse> MentorAPIManager::streamArtifacts(MentorInfoRef mentor, QString socketID)
{
    platform::Channel<ArtifactResponse> channel;
    try {
        auto request = makeRequest(
            Route::mentors, "POST", companionPathSegment(mentor->details.mentorId) + QStringLiteral("/artifacts"));
        request.body = pj::dumpBytes(nlohmann::json { { "socket_id", socketID.toStdString() } });
        produceArtifacts(&http(), channel, std::move(request));
    } catch (...) {
        channel.finish(std::current_exception());
    }
    return channel;
}

namespace {
// Returns true when the stream is complete.
bool handleArtifactLine(const QByteArray& raw, const platform::Channel<ArtifactResponse>& channel)
{
    QByteArray line = raw;
    if (line.startsWith("data:"))
        line.remove(0, 5);
    ArtefactStreamResponse event;
    try {
        event = pj::decode<ArtefactStreamResponse>(pj::parse(line));
    } catch (const platform::DecodingError& error) {
        throw platform::HttpError(
            platform::HttpError::Kind::decodingFailed, QString::fromStdString(error.debugDescription()))
            .withDecodingError(error);
    }
    if (event.isChunk.value_or(false)) {
        channel.send(ArtifactResponse::token(event.answer));
        return false;
    }
    if (event.isComplete.value_or(false)) {
        channel.send(ArtifactResponse::fullText(event.answer));
        return true;
    }
    return false;
}
} // namespace

QCoro::Task<> MentorAPIManager::produceArtifacts(
    platform::HttpClient* client, platform::Channel<ArtifactResponse> channel, platform::HttpRequest request)
{
    try {
        auto stream = co_await client->streamLines(std::move(request));
        if (stream.head.statusCode != 200) {
            channel.finishWithError(platform::ErrorException({ QString(), 0, QStringLiteral("Unexpected status") }));
            co_return;
        }
        while (auto lines = co_await stream.lines.next()) {
            // A lone CR also ends a line.
            for (const QByteArray& line : lines->split('\r')) {
                if (line.isEmpty())
                    continue;
                if (handleArtifactLine(line, channel)) {
                    channel.finish();
                    co_return;
                }
            }
        }
        channel.finish();
    } catch (...) {
        channel.finish(std::current_exception());
    }
}

} // namespace kalvo
