/*
 * Implements a summary with an identifier fixed at creation, an optional title and an optional
 * highlight colour. Colours pass through hexOf wherever they are copied, compared, described or
 * written, so what counts is their hex text and not the colour object. The identifier is what ties
 * segments to a summary in JSON, which is why one without it is not written.
 */
#include "ZVKTextTrackSummary.h"

#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "_ZVKTrackJson.h"

#include <functional>

namespace {

// Turns a null colour into an empty optional, so callers need no null test and can tell "no
// colour" from a colour's text.
std::optional<std::string> hexOf(const std::shared_ptr<ZVKColor>& color)
{
    if (!color)
        return std::nullopt;
    return color->hexStringWithAlpha(true);
}

} // namespace

ZVKTextTrackSummary::ZVKTextTrackSummary(
    Private, std::string identifier, std::optional<std::string> title, std::shared_ptr<ZVKColor> highlightColor)
    : m_identifier(std::move(identifier))
    , m_title(std::move(title))
    , m_highlightColor(std::move(highlightColor))
{
}

std::shared_ptr<ZVKTextTrackSummary> ZVKTextTrackSummary::create()
{
    return create(ZVKRandomMD5String(), std::nullopt);
}

std::shared_ptr<ZVKTextTrackSummary> ZVKTextTrackSummary::create(
    std::string identifier, std::optional<std::string> title, std::shared_ptr<ZVKColor> highlightColor)
{
    return std::make_shared<ZVKTextTrackSummary>(
        Private {}, std::move(identifier), std::move(title), std::move(highlightColor));
}

std::shared_ptr<ZVKTextTrackSummary> ZVKTextTrackSummary::copy() const
{
    const auto hex = hexOf(m_highlightColor);
    // The colour is rebuilt from its hex text instead of sharing the pointer. The identifier is
    // kept, so segments in JSON would still match the copy.
    return create(m_identifier, m_title, hex ? ZVKColor::colorWithHexString(*hex) : nullptr);
}

bool ZVKTextTrackSummary::isEqual(const ZVKTextTrackSummary& other) const
{
    // Separate colour objects with the same hex text are equal, and so are two missing colours.
    return m_identifier == other.m_identifier && m_title == other.m_title
        && hexOf(m_highlightColor) == hexOf(other.m_highlightColor);
}

std::size_t ZVKTextTrackSummary::hash() const
{
    // The identifier has no setter, so the hash holds still while title or colour change.
    // Summaries that differ only in those share a hash, and isEqual separates them.
    return std::hash<std::string> {}(m_identifier);
}

std::string ZVKTextTrackSummary::description() const
{
    return "<ZVKTextTrackSummary id: " + m_identifier + ", title: " + m_title.value_or("(null)")
        + ", color: " + hexOf(m_highlightColor).value_or("(null)") + ">";
}

std::optional<platform::json::OrderedJson> ZVKTextTrackSummary::serialize() const
{
    if (m_identifier.empty())
        return std::nullopt;
    platform::json::OrderedJson object { { "id", m_identifier } };
    if (m_title)
        object["title"] = *m_title;
    if (const auto hex = hexOf(m_highlightColor)) {
        std::string lower = *hex;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        object["highlight_color"] = lower;
    }
    return object;
}

std::shared_ptr<ZVKTextTrackSummary> ZVKTextTrackSummary::deserializeFromDictionary(
    const platform::json::OrderedJson& object)
{
    if (!object.is_object())
        return nullptr;
    auto identifier = _ZVKTrackJson::string(object, "id");
    if (!identifier)
        return nullptr;
    const auto color = _ZVKTrackJson::string(object, "highlight_color");
    // A missing colour gives a summary without one; only a missing identifier fails the read.
    return create(std::move(*identifier), _ZVKTrackJson::string(object, "title"),
        color ? ZVKColor::colorWithHexString(*color) : nullptr);
}
