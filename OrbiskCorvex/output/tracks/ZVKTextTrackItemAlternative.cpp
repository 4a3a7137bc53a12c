/*
 * Implements one candidate wording with an optional confidence and link, along with its
 * comparison, hash and JSON form. The range check sits in create, and deserializeFromDictionary
 * goes through it, so a confidence from JSON meets the same rule; the constructor checks nothing.
 * Comparison, hash, description and JSON all read the value through confidence(), where an unset
 * one counts as 1.0.
 */
#include "ZVKTextTrackItemAlternative.h"

#include "_ZVKTrackJson.h"

#include <functional>

namespace {

// Both bounds are allowed. NaN fails each comparison and so is refused without a test of its own.
bool isConfidence(double value)
{
    return value >= 0.0 && value <= 1.0;
}

} // namespace

ZVKTextTrackItemAlternative::ZVKTextTrackItemAlternative(
    Private, std::string content, std::optional<double> confidence, std::optional<std::string> hyperlink)
    : m_content(std::move(content))
    , m_confidence(confidence)
    , m_hyperlink(std::move(hyperlink))
{
}

std::shared_ptr<ZVKTextTrackItemAlternative> ZVKTextTrackItemAlternative::create(
    std::string content, std::optional<double> confidence, std::optional<std::string> hyperlink)
{
    if (confidence && !isConfidence(*confidence))
        return nullptr;
    return std::make_shared<ZVKTextTrackItemAlternative>(
        Private {}, std::move(content), confidence, std::move(hyperlink));
}

void ZVKTextTrackItemAlternative::setConfidence(double confidence)
{
    // The test looks at m_confidence and not at the default of 1.0, so setting 1.0 on an unset
    // confidence is stored and turns hasConfidence() true.
    if (isConfidence(confidence) && (!m_confidence || *m_confidence != confidence))
        m_confidence = confidence;
}

bool ZVKTextTrackItemAlternative::isEqual(const ZVKTextTrackItemAlternative& other) const
{
    return m_content == other.m_content && confidence() == other.confidence() && m_hyperlink == other.m_hyperlink;
}

std::size_t ZVKTextTrackItemAlternative::hash() const
{
    // The hyperlink stays out: wordings that differ only in their link share a hash, and isEqual
    // tells them apart.
    return std::hash<std::string> {}(m_content) ^ (std::hash<double> {}(confidence()) << 1);
}

std::string ZVKTextTrackItemAlternative::description() const
{
    return "<ZVKTextTrackItemAlternative content: " + m_content + ", confidence: " + std::to_string(confidence())
        + ", url: " + m_hyperlink.value_or("(null)") + ">";
}

std::optional<platform::json::OrderedJson> ZVKTextTrackItemAlternative::serialize() const
{
    platform::json::OrderedJson object;
    object["content"] = m_content;
    // An unset confidence is written as 1.0, so the JSON no longer tells it from an explicit 1.0.
    object["confidence"] = confidence();
    if (m_hyperlink)
        object["url"] = *m_hyperlink;
    return object;
}

std::shared_ptr<ZVKTextTrackItemAlternative> ZVKTextTrackItemAlternative::deserializeFromDictionary(
    const platform::json::OrderedJson& object)
{
    if (!object.is_object())
        return nullptr;
    auto content = _ZVKTrackJson::string(object, "content");
    if (!content)
        return nullptr;
    return create(
        std::move(*content), _ZVKTrackJson::number(object, "confidence"), _ZVKTrackJson::string(object, "url"));
}
