#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/OrderedJson.h"

#include <memory>
#include <optional>
#include <string>

// One wording of a text-track item, with how sure the transcriber was of it.
class ZVK_EXPORT ZVKTextTrackItemAlternative {
    struct Private { };

public:
    ZVKTextTrackItemAlternative(
        Private, std::string content, std::optional<double> confidence, std::optional<std::string> hyperlink);

    // Null when a confidence is given outside [0, 1] (NaN included).
    static std::shared_ptr<ZVKTextTrackItemAlternative> create(std::string content,
        std::optional<double> confidence = std::nullopt, std::optional<std::string> hyperlink = std::nullopt);

    const std::string& content() const { return m_content; }
    // 1 when none was set.
    double confidence() const { return m_confidence.value_or(1.0); }
    bool hasConfidence() const { return m_confidence.has_value(); }
    // Kept only when different and within [0, 1].
    void setConfidence(double confidence);
    const std::optional<std::string>& hyperlink() const { return m_hyperlink; }
    void setHyperlink(std::optional<std::string> hyperlink) { m_hyperlink = std::move(hyperlink); }

    bool isEqual(const ZVKTextTrackItemAlternative& other) const;
    std::size_t hash() const;
    std::string description() const;

    std::optional<platform::json::OrderedJson> serialize() const;
    static std::shared_ptr<ZVKTextTrackItemAlternative> deserializeFromDictionary(
        const platform::json::OrderedJson& object);

private:
    std::string m_content;
    std::optional<double> m_confidence;
    std::optional<std::string> m_hyperlink;
};
