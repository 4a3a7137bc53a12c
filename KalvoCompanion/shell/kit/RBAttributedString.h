#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>

namespace kalvo {

// How a label breaks or shortens text that does not fit.
enum class LineBreakMode {
    byWordWrapping,
    byCharWrapping,
    byClipping,
    byTruncatingHead,
    byTruncatingTail,
    byTruncatingMiddle
};

// Text with the few attributes the kit's labels use; absent attributes take the label's own.
struct RBAttributedString {
    QString text;
    std::optional<QFont> font;
    std::optional<QColor> foregroundColor;
    std::optional<LineBreakMode> lineBreakMode;

    qsizetype length() const { return text.size(); }
    bool operator==(const RBAttributedString&) const = default;
};

} // namespace kalvo
