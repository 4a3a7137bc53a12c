#pragma once

#include "platform/core/Json.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace kalvo::sessionsocket {

// "socket-ready": whether the backend is ready for the session.
struct SocketReady {
    QString responseType;
    bool isReady = false;
};
void from_json(const platform::json::Json& j, SocketReady& message);

// "socket-error": ends the session connection. Equal when the descriptions are equal.
class SocketError : public std::exception {
public:
    explicit SocketError(QString errorDescription = {})
        : errorDescription(std::move(errorDescription))
        , m_what(this->errorDescription.toStdString())
    {
    }
    const char* what() const noexcept override { return m_what.c_str(); }
    bool operator==(const SocketError& other) const { return errorDescription == other.errorDescription; }

    QString errorDescription;

private:
    std::string m_what;
};
void from_json(const platform::json::Json& j, SocketError& message);

enum class OutgoingEvent { undefined, transcriptUpdate, fileSummarization };
QString eventName(OutgoingEvent event);

// Base of the outgoing messages: names its event and writes itself as one JSON object.
class SendableSocketObject {
public:
    virtual ~SendableSocketObject() = default;
    virtual OutgoingEvent event() const { return OutgoingEvent::undefined; }
    virtual platform::json::Json encode() const { return platform::json::Json::object(); }
};

// One line of the conversation's transcript ("mentor.update-transcript").
class ScriptUpdate : public SendableSocketObject {
public:
    enum class Role { mentor, user };
    struct TranscriptInfo {
        Role role = Role::user;
        QString content;
    };

    ScriptUpdate(QString mentorId, TranscriptInfo transcript, std::optional<QString> context = std::nullopt)
        : mentorId(std::move(mentorId))
        , transcript(std::move(transcript))
        , context(std::move(context))
    {
    }

    OutgoingEvent event() const override { return OutgoingEvent::transcriptUpdate; }
    platform::json::Json encode() const override;

    QString mentorId;
    TranscriptInfo transcript;
    std::optional<QString> context; // written as null when absent
};

QString toString(ScriptUpdate::Role role);

// Asks the backend to summarise an uploaded file ("mentor.file-summarization").
class SummaryRequestInfo : public SendableSocketObject {
public:
    SummaryRequestInfo(QString id, QString personaId, QString organizationID, QString socketID)
        : id(std::move(id))
        , personaId(std::move(personaId))
        , organizationID(std::move(organizationID))
        , socketID(std::move(socketID))
    {
    }

    OutgoingEvent event() const override { return OutgoingEvent::fileSummarization; }
    platform::json::Json encode() const override;

    QString id;
    QString personaId;
    QString organizationID;
    QString socketID;
};

} // namespace kalvo::sessionsocket
