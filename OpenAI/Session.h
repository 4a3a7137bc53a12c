/*
 * Holds the session settings as plain values together with the tables that tie each enum to its
 * wire spelling. Session groups two optional nested settings with the tools and scalar options,
 * and every level compares member by member. The RawValues specializations at the end belong to
 * the enums above them: a new enumerator needs a row there and a larger array size.
 */
#pragma once

#include "Tool.h"
#include "platform/core/RawValue.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace OpenAI {

// The settings of one realtime conversation: sent in "session.update", reported in
// "session.created" and "session.updated".
struct Session {
    enum class Modality { text, audio };
    enum class Voice {
        alloy,
        ash,
        ballad,
        coral,
        echo,
        fable,
        onyx,
        nova,
        sage,
        shimmer,
        verse,
        amuch,
        dan,
        elan,
        marilyn,
        meadow,
        breeze,
        cove,
        ember
    };
    enum class AudioFormat { pcm16, g711_ulaw, g711_alaw };

    using Tool = OpenAI::Tool;
    using ToolChoice = OpenAI::ToolChoice;

    struct InputAudioTranscription {
        QString model;

        static InputAudioTranscription fromJson(const nlohmann::json& j);
        nlohmann::json toJson() const;
        bool operator==(const InputAudioTranscription& other) const = default;
    };

    struct TurnDetection {
        // none is a value of its own: a TurnDetection of type none and an absent turnDetection are
        // different states and do not compare equal.
        enum class TurnDetectionType { serverVad, none };

        TurnDetectionType type = TurnDetectionType::serverVad;
        double threshold = 0;
        int64_t prefixPaddingMs = 0;
        int64_t silenceDurationMs = 0;

        static TurnDetection fromJson(const nlohmann::json& j);
        nlohmann::json toJson() const;
        bool operator==(const TurnDetection& other) const = default;
    };

    std::vector<Modality> modalities;
    QString instructions;
    // The defaults here and below serve sessions built in code. Session::fromJson requires these
    // members, so a parsed session does not fall back on them.
    Voice voice = Voice::alloy;
    AudioFormat inputAudioFormat = AudioFormat::pcm16;
    AudioFormat outputAudioFormat = AudioFormat::pcm16;
    std::optional<InputAudioTranscription> inputAudioTranscription;
    std::optional<TurnDetection> turnDetection;
    std::vector<Tool> tools;
    ToolChoice toolChoice;
    double temperature = 0.8;
    // No value means that no limit was given, which is not the same as 0.
    std::optional<int64_t> maxOutputTokens;

    static Session fromJson(const nlohmann::json& j);
    // Non-finite numbers are written as they are; platform::json::dump refuses them.
    nlohmann::json toJson() const;
    // Compares doubles exactly, so a session whose temperature or threshold is NaN is not equal
    // even to itself.
    bool operator==(const Session& other) const = default;
};

void to_json(nlohmann::json& j, const Session& value);
void from_json(const nlohmann::json& j, Session& value);

} // namespace OpenAI

// Stands outside namespace OpenAI because a template may only be specialized in a namespace that
// encloses it.
template <> struct platform::RawValues<OpenAI::Session::Modality> {
    using E = OpenAI::Session::Modality;
    static constexpr std::string_view name = "Modality";
    static constexpr std::array<std::pair<E, std::string_view>, 2> table { { { E::text, "text" },
        { E::audio, "audio" } } };
};

template <> struct platform::RawValues<OpenAI::Session::Voice> {
    using E = OpenAI::Session::Voice;
    static constexpr std::string_view name = "Voice";
    // The size must match the rows. A smaller number does not compile, but a larger one does, and
    // the spare rows would then pair the first enumerator, alloy, with an empty string.
    static constexpr std::array<std::pair<E, std::string_view>, 19> table { {
        { E::alloy, "alloy" },
        { E::ash, "ash" },
        { E::ballad, "ballad" },
        { E::coral, "coral" },
        { E::echo, "echo" },
        { E::fable, "fable" },
        { E::onyx, "onyx" },
        { E::nova, "nova" },
        { E::sage, "sage" },
        { E::shimmer, "shimmer" },
        { E::verse, "verse" },
        { E::amuch, "amuch" },
        { E::dan, "dan" },
        { E::elan, "elan" },
        { E::marilyn, "marilyn" },
        { E::meadow, "meadow" },
        { E::breeze, "breeze" },
        { E::cove, "cove" },
        { E::ember, "ember" },
    } };
};

template <> struct platform::RawValues<OpenAI::Session::AudioFormat> {
    using E = OpenAI::Session::AudioFormat;
    static constexpr std::string_view name = "AudioFormat";
    // The enumerators carry the underscores of the wire names, so both spellings are the same
    // here.
    static constexpr std::array<std::pair<E, std::string_view>, 3> table { { { E::pcm16, "pcm16" },
        { E::g711_ulaw, "g711_ulaw" }, { E::g711_alaw, "g711_alaw" } } };
};

template <> struct platform::RawValues<OpenAI::Session::TurnDetection::TurnDetectionType> {
    using E = OpenAI::Session::TurnDetection::TurnDetectionType;
    static constexpr std::string_view name = "TurnDetectionType";
    // The one spelling in these tables that differs from its enumerator: serverVad is written
    // "server_vad".
    static constexpr std::array<std::pair<E, std::string_view>, 2> table { { { E::serverVad, "server_vad" },
        { E::none, "none" } } };
};
