#pragma once

#include "LiveSessionVocabulary.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace kalvo::live {

// One frame the application sends to the product's live service: {"type": ..., "data": {...}}.
// Encoded only; keys are written in their wire (snake_case) form, so the socket's snake_case
// key conversion leaves them as they are.
struct ClientMessage {
    enum class Type { sendMessage, sendAudio, talk, setSettings, sendFunctionOutput, startVideo, stopVideo, sendVideo };

    struct Message {
        Role role = Role::user;
        QString text;
        bool triggerResponse = false;
    };
    struct AudioData {
        QString data; // base64
    };
    struct Talk {
        QString talkId;
        QString text;
    };
    struct SettingsInfo {
        QString instructions;
        float temperature = 1.0F;
    };
    struct FunctionOutputInfo {
        QString callId;
        QString output;
    };
    struct VideoData {
        QString data; // base64
        int64_t width = 0;
        int64_t height = 0;
    };

    // The output sent for a call the application cannot serve.
    static inline const QString failedFunctionOutput = QStringLiteral("Failed to process the request");
    // Prefix of the settings instructions sent for a file summary.
    static inline const QString fileSummaryInstructionsPrefix
        = QStringLiteral("The user has provided an additional file containing information: ");

    static ClientMessage sendMessage(Message message);
    static ClientMessage sendAudio(QByteArray bytes);
    static ClientMessage talk(Talk talk);
    static ClientMessage setSettings(SettingsInfo settings);
    static ClientMessage sendSunctionOutput(FunctionOutputInfo output);
    static ClientMessage sendVideo(QByteArray pixels, int32_t width, int32_t height);
    static ClientMessage startVideo();
    static ClientMessage stopVideo();

    // Settings for a file summary that arrived on the session socket.
    static ClientMessage fileSummarySettings(const QString& summary);

    Type type = Type::startVideo;
    Message message;
    QByteArray bytes; // sendAudio, sendVideo
    Talk talkInfo;
    SettingsInfo settings;
    FunctionOutputInfo functionOutput;
    int32_t width = 0;
    int32_t height = 0;

    // A NaN or infinite temperature stays in the value: the socket's encoder refuses it.
    nlohmann::json toJson() const;
};

std::string_view rawValue(ClientMessage::Type type);

void to_json(nlohmann::json& j, const ClientMessage& message);

} // namespace kalvo::live
