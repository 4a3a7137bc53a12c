#pragma once

#include "platform/core/RawValue.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>
#include <vector>

namespace OpenAI {

// One entry of the realtime conversation: a message, a function call of the model, or the
// client's output for such a call.
struct Item {
    enum class ItemStatus { completed, in_progress, incomplete };
    enum class ItemRole { user, system, assistant };

    // Audio of a content part: decoded bytes (empty when none were sent) and its transcript.
    struct Audio {
        QByteArray audio;
        std::optional<QString> transcript;

        static Audio fromJson(const nlohmann::json& j);
        bool operator==(const Audio& other) const = default;
    };

    // A single content part reported by "response.content_part.*": text or audio only.
    struct ContentPart {
        enum class Kind { text, audio };

        Kind kind = Kind::text;
        QString text;
        Audio audio;

        static ContentPart makeText(QString text) { return { Kind::text, std::move(text), {} }; }
        static ContentPart makeAudio(Audio audio) { return { Kind::audio, {}, std::move(audio) }; }

        static ContentPart fromJson(const nlohmann::json& j);
        // The service never receives one; written in the shape it was read from (logs, tests).
        nlohmann::json toJson() const;
        bool operator==(const ContentPart& other) const = default;
    };

    struct Message {
        // One part of a message; the input_ kinds carry what was given to the model.
        struct Content {
            enum class Kind { text, audio, input_text, input_audio };

            Kind kind = Kind::text;
            // For text and input_text.
            QString text;
            // For audio and input_audio.
            Audio audio;

            Content() = default;
            explicit Content(const ContentPart& part);
            static Content makeText(QString text) { return Content(Kind::text, std::move(text), {}); }
            static Content makeInputText(QString text) { return Content(Kind::input_text, std::move(text), {}); }
            static Content makeAudio(Audio audio) { return Content(Kind::audio, {}, std::move(audio)); }
            static Content makeInputAudio(Audio audio) { return Content(Kind::input_audio, {}, std::move(audio)); }

            // The text of a text part, the transcript of an audio part.
            std::optional<QString> textOrTranscript() const;

            static Content fromJson(const nlohmann::json& j);
            nlohmann::json toJson() const;
            bool operator==(const Content& other) const = default;

        private:
            Content(Kind kind, QString text, Audio audio)
                : kind(kind)
                , text(std::move(text))
                , audio(std::move(audio))
            {
            }
        };

        QString id;
        QString type = QStringLiteral("message");
        ItemStatus status = ItemStatus::completed;
        ItemRole role = ItemRole::user;
        std::vector<Content> content;

        Message() = default;
        // A completed message.
        Message(QString id, ItemRole role, std::vector<Content> content);

        static Message fromJson(const nlohmann::json& j);
        nlohmann::json toJson() const;
        bool operator==(const Message& other) const = default;
    };

    struct FunctionCall {
        QString id;
        QString type = QStringLiteral("function_call");
        ItemStatus status = ItemStatus::completed;
        QString callId;
        QString name;
        // JSON text, kept as sent.
        QString arguments;

        static FunctionCall fromJson(const nlohmann::json& j);
        nlohmann::json toJson() const;
        bool operator==(const FunctionCall& other) const = default;
    };

    struct FunctionCallOutput {
        QString id;
        QString type = QStringLiteral("function_call_output");
        QString callId;
        QString output;

        FunctionCallOutput() = default;
        FunctionCallOutput(QString id, QString callId, QString output);

        static FunctionCallOutput fromJson(const nlohmann::json& j);
        nlohmann::json toJson() const;
        bool operator==(const FunctionCallOutput& other) const = default;
    };

    enum class Kind { message, functionCall, functionCallOutput };

    std::variant<Message, FunctionCall, FunctionCallOutput> value;

    // An empty message (decoders fill it in).
    Item();
    Item(Message payload)
        : value(std::in_place_index<0>, std::move(payload))
    {
    }
    Item(FunctionCall payload)
        : value(std::in_place_index<1>, std::move(payload))
    {
    }
    Item(FunctionCallOutput payload)
        : value(std::in_place_index<2>, std::move(payload))
    {
    }

    static Item message(Message payload) { return Item(std::move(payload)); }
    static Item functionCall(FunctionCall payload) { return Item(std::move(payload)); }
    static Item functionCallOutput(FunctionCallOutput payload) { return Item(std::move(payload)); }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    const QString& id() const;
    const Message* asMessage() const { return std::get_if<Message>(&value); }
    const FunctionCall* asFunctionCall() const { return std::get_if<FunctionCall>(&value); }
    const FunctionCallOutput* asFunctionCallOutput() const { return std::get_if<FunctionCallOutput>(&value); }

    static Item fromJson(const nlohmann::json& j);
    // The payload alone, flat, under its stored "type".
    nlohmann::json toJson() const;
    bool operator==(const Item& other) const = default;
};

void to_json(nlohmann::json& j, const Item& value);
void from_json(const nlohmann::json& j, Item& value);

} // namespace OpenAI

template <> struct platform::RawValues<OpenAI::Item::ItemStatus> {
    using E = OpenAI::Item::ItemStatus;
    static constexpr std::string_view name = "ItemStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 3> table { { { E::completed, "completed" },
        { E::in_progress, "in_progress" }, { E::incomplete, "incomplete" } } };
};

template <> struct platform::RawValues<OpenAI::Item::ItemRole> {
    using E = OpenAI::Item::ItemRole;
    static constexpr std::string_view name = "ItemRole";
    static constexpr std::array<std::pair<E, std::string_view>, 3> table { { { E::user, "user" },
        { E::system, "system" }, { E::assistant, "assistant" } } };
};
