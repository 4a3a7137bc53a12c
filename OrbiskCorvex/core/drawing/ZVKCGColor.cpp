/*
 * Creates shared, immutable colours, matches them to sRGB and prints them as text. Matching first
 * checks that the component count fits the model, alpha included. A wrong count or a pattern gives
 * null, which callers must handle.
 */
#include "ZVKCGColor.h"

#include <cstdio>

ZVKCGColorRef ZVKCGColor::create(ZVKColorSpaceModel model, std::vector<double> components)
{
    auto color = std::make_shared<ZVKCGColor>();
    color->model = model;
    color->components = std::move(components);
    return color;
}

ZVKCGColorRef ZVKCGColor::copyMatchedToSRGB() const
{
    const auto& c = components;
    switch (model) {
    case ZVKColorSpaceModel::sRGB:
        if (c.size() != 4)
            return nullptr;
        return create(model, c);
    case ZVKColorSpaceModel::grey:
        if (c.size() != 2)
            return nullptr;
        return create(ZVKColorSpaceModel::sRGB, { c[0], c[0], c[0], c[1] });
    // Ink and black darken together: cyan 0.5 with black 0.2 gives red 0.5 * 0.8 = 0.4. Alpha is
    // the fifth component and passes through.
    case ZVKColorSpaceModel::CMYK:
        if (c.size() != 5)
            return nullptr;
        return create(ZVKColorSpaceModel::sRGB,
            { (1 - c[0]) * (1 - c[3]), (1 - c[1]) * (1 - c[3]), (1 - c[2]) * (1 - c[3]), c[4] });
    case ZVKColorSpaceModel::pattern:
        return nullptr;
    }
    return nullptr;
}

std::string ZVKCGColor::description() const
{
    // Indexed by the enum's value, so the order must follow ZVKColorSpaceModel.
    static const char* const names[] = { "sRGB", "Gray", "CMYK", "Pattern" };
    std::string text = "<ZVKCGColor> [";
    text += names[static_cast<int>(model)];
    text += "] (";
    char number[32];
    for (std::size_t i = 0; i < components.size(); ++i) {
        std::snprintf(number, sizeof number, i ? " %g" : "%g", components[i]);
        text += number;
    }
    return text + ")";
}
