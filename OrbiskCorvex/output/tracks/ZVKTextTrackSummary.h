#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "platform/core/OrderedJson.h"

#include <memory>
#include <optional>
#include <string>

// A summary that segments of a text track refer to by identifier.
class ZVK_EXPORT ZVKTextTrackSummary {
    struct Private { };

public:
    ZVKTextTrackSummary(
        Private, std::string identifier, std::optional<std::string> title, std::shared_ptr<ZVKColor> highlightColor);

    // A fresh random identifier, no title, no colour.
    static std::shared_ptr<ZVKTextTrackSummary> create();
    static std::shared_ptr<ZVKTextTrackSummary> create(
        std::string identifier, std::optional<std::string> title, std::shared_ptr<ZVKColor> highlightColor = nullptr);

    const std::string& identifier() const { return m_identifier; }
    const std::optional<std::string>& title() const { return m_title; }
    void setTitle(std::optional<std::string> title) { m_title = std::move(title); }
    const std::shared_ptr<ZVKColor>& highlightColor() const { return m_highlightColor; }
    void setHighlightColor(std::shared_ptr<ZVKColor> color) { m_highlightColor = std::move(color); }

    std::shared_ptr<ZVKTextTrackSummary> copy() const;
    bool isEqual(const ZVKTextTrackSummary& other) const;
    std::size_t hash() const;
    std::string description() const;

    std::optional<platform::json::OrderedJson> serialize() const;
    // The title may be missing: it is written only when set.
    static std::shared_ptr<ZVKTextTrackSummary> deserializeFromDictionary(const platform::json::OrderedJson& object);

private:
    std::string m_identifier;
    std::optional<std::string> m_title;
    std::shared_ptr<ZVKColor> m_highlightColor;
};
