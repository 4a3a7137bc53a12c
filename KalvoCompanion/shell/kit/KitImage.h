#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include <optional>

namespace kalvo {

// A picture as the kit's controls hold it: the pixels, an optional name for messages, and the
// template flag (a template image is a mask whose opaque pixels take a tint).
struct KitImage {
    QImage image;
    std::optional<QString> name;
    bool isTemplate = false;

    bool isNull() const { return image.isNull(); }
    bool operator==(const KitImage& other) const
    {
        return image == other.image && name == other.name && isTemplate == other.isTemplate;
    }

    // A copy whose opaque pixels take `color` (source-atop), marked as not a template.
    // Tinting a non-template image works too but writes a warning.
    KitImage tinted(const QColor& color) const;
};

} // namespace kalvo
