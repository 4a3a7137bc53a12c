/*
 * Stores a button's appearance in one map per attribute, keyed by state, and works out what to
 * show from three flags. Setters go through store and lookups through find, so a missing entry is
 * what triggers a fallback to the normal state. Images are kept twice, as given and as shown, so
 * that tinting can start again from the original pixels. The shown... methods return values with
 * fallbacks applied, along with an opacity for titles and images.
 */
#include "RBButtonLook.h"

#include "Colors.h"

namespace kalvo {

namespace {

// An empty optional erases the entry, which lets the state fall back to normal again.
template <class Map, class Value> void store(Map& map, RBControlState state, const std::optional<Value>& value)
{
    if (value)
        map[state] = *value;
    else
        map.erase(state);
}

template <class Map> std::optional<typename Map::mapped_type> find(const Map& map, RBControlState state)
{
    auto it = map.find(state);
    if (it == map.end())
        return std::nullopt;
    return it->second;
}

} // namespace

RBControlState RBButtonLook::resolveState(bool enabled, bool highlighted, bool selected)
{
    // The order sets the priority: a disabled button ignores the other flags, and one both
    // highlighted and selected counts as highlighted.
    if (!enabled)
        return RBControlState::disabled;
    if (highlighted)
        return RBControlState::highlighted;
    if (selected)
        return RBControlState::selected;
    return RBControlState::normal;
}

void RBButtonLook::setTitle(const std::optional<QString>& title, RBControlState state)
{
    store(m_titles, state, title);
}

void RBButtonLook::setAttributedTitle(const std::optional<RBAttributedString>& title, RBControlState state)
{
    store(m_attributedTitles, state, title);
}

void RBButtonLook::setTitleColor(const std::optional<QColor>& color, RBControlState state)
{
    store(m_titleColors, state, color);
}

std::optional<QColor> RBButtonLook::titleColor(RBControlState state) const
{
    return find(m_titleColors, state);
}

void RBButtonLook::setImage(const std::optional<KitImage>& image, RBControlState state)
{
    store(m_images, state, image);
    std::optional<KitImage> shown = image;
    // A tint set earlier is applied to the new image, so image and tint can be set in either order
    // for a state. Removing the image also removes its shown copy.
    if (auto tint = find(m_imageTintColors, state))
        shown = image ? std::optional<KitImage>(image->tinted(*tint)) : std::nullopt;
    store(m_tintedImages, state, shown);
}

void RBButtonLook::setImageTintColor(const std::optional<QColor>& color, RBControlState state)
{
    store(m_imageTintColors, state, color);
    // A state without its own image borrows the normal one. With only a normal image set, a red
    // tint for highlighted stores a red copy under highlighted and leaves normal as it is.
    std::optional<KitImage> base = find(m_images, state);
    if (!base)
        base = find(m_images, RBControlState::normal);
    // Clearing the tint puts the untinted base back as the shown image.
    std::optional<KitImage> shown = base;
    if (color && base)
        shown = base->tinted(*color);
    store(m_tintedImages, state, shown);
}

std::optional<KitImage> RBButtonLook::image(RBControlState state) const
{
    return find(m_tintedImages, state);
}

void RBButtonLook::setBackgroundColor(const std::optional<QColor>& color, RBControlState state)
{
    store(m_backgroundColors, state, color);
}

std::optional<RBAttributedString> RBButtonLook::attributedTitle(RBControlState state) const
{
    // An attributed title wins even when the state also has a plain one, and it is returned as
    // stored, without the system font or title colour.
    if (auto attributed = find(m_attributedTitles, state))
        return attributed;
    if (auto title = find(m_titles, state)) {
        RBAttributedString styled;
        styled.text = *title;
        styled.font = m_systemFont;
        // Only the state's own colour applies; there is no fallback to the normal colour.
        styled.foregroundColor = find(m_titleColors, state).value_or(Colors::white());
        styled.lineBreakMode = m_lineBreakMode;
        return styled;
    }
    return std::nullopt;
}

RBButtonLook::Shown<RBAttributedString> RBButtonLook::shownTitle(bool enabled, bool highlighted, bool selected) const
{
    if (enabled) {
        const RBControlState state = resolveState(true, highlighted, selected);
        auto title = attributedTitle(state);
        // The fallback brings the normal title in its normal colour, so a highlighted title colour
        // counts only when highlighted has a plain title of its own.
        if (!title && state != RBControlState::normal)
            title = attributedTitle(RBControlState::normal);
        // The value is present even when no title was found; its empty text then replaces what the
        // label showed before.
        return { title.value_or(RBAttributedString {}), 1 };
    }
    if (auto disabled = attributedTitle(RBControlState::disabled))
        return { disabled, 1 };
    // Half opacity marks a borrowed normal title as disabled, while a title set for the disabled
    // state is shown at full strength.
    return { attributedTitle(RBControlState::normal).value_or(RBAttributedString {}), 0.5 };
}

RBButtonLook::Shown<KitImage> RBButtonLook::shownImage(bool enabled, bool highlighted, bool selected) const
{
    if (enabled) {
        auto image = find(m_tintedImages, resolveState(true, highlighted, selected));
        if (!image)
            image = find(m_tintedImages, RBControlState::normal);
        return { image, 1 };
    }
    if (auto disabled = find(m_tintedImages, RBControlState::disabled))
        return { disabled, 1 };
    return { find(m_tintedImages, RBControlState::normal), 0.5 };
}

std::optional<QColor> RBButtonLook::shownBackgroundColor(bool enabled, bool highlighted, bool selected) const
{
    if (enabled) {
        auto color = find(m_backgroundColors, resolveState(true, highlighted, selected));
        return color ? color : find(m_backgroundColors, RBControlState::normal);
    }
    if (auto disabled = find(m_backgroundColors, RBControlState::disabled))
        return disabled;
    if (auto normal = find(m_backgroundColors, RBControlState::normal)) {
        QColor faded = *normal;
        // A background is returned as a bare colour with no opacity beside it, so the fading has
        // to go into the colour itself.
        faded.setAlphaF(0.5f);
        return faded;
    }
    return std::nullopt;
}

} // namespace kalvo
