/*
 * Builds the two shared button palettes from the colours and lists in Colors, each once on first
 * use.
 */
#include "HoverableButtonColorPalette.h"

#include "Colors.h"

namespace kalvo {

const HoverableButtonColorPalette& HoverableButtonColorPalette::standard()
{
    static const HoverableButtonColorPalette palette { Colors::normalSymbolColors(), Colors::hoveredSymbolColors(),
        Colors::selectedSymbolColors(), Colors::disabledSymbolColors() };
    return palette;
}

const HoverableButtonColorPalette& HoverableButtonColorPalette::inverted()
{
    // The normal and hovered lists are equal, so hovering leaves an unselected button's colours
    // unchanged.
    static const HoverableButtonColorPalette palette { { Colors::opaqueWhite(), Colors::charcoal() },
        { Colors::opaqueWhite(), Colors::charcoal() }, Colors::selectedSymbolColors(), Colors::disabledSymbolColors() };
    return palette;
}

} // namespace kalvo
