#pragma once

#include "KitImage.h"
#include "RBAttributedString.h"
#include "RBControlState.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <map>
#include <optional>

namespace kalvo {

// The per-state titles, colours, images and backgrounds of a button, and the rules that pick
// what is shown from the button's enabled, highlighted and selected flags. Holds no widget.
class RBButtonLook {
public:
    template <class T> struct Shown {
        std::optional<T> value;
        qreal alpha = 1;
    };

    // enabled+highlighted -> highlighted; enabled+selected -> selected; enabled -> normal;
    // otherwise disabled.
    static RBControlState resolveState(bool enabled, bool highlighted, bool selected);

    const std::map<RBControlState, QString>& titles() const { return m_titles; }
    const std::map<RBControlState, RBAttributedString>& attributedTitles() const { return m_attributedTitles; }
    const std::map<RBControlState, QColor>& titleColors() const { return m_titleColors; }
    const std::map<RBControlState, KitImage>& images() const { return m_images; }
    const std::map<RBControlState, KitImage>& tintedImages() const { return m_tintedImages; }
    const std::map<RBControlState, QColor>& imageTintColors() const { return m_imageTintColors; }
    const std::map<RBControlState, QColor>& backgroundColors() const { return m_backgroundColors; }

    // Each setter stores the value for the state; none removes the entry.
    void setTitle(const std::optional<QString>& title, RBControlState state);
    void setAttributedTitle(const std::optional<RBAttributedString>& title, RBControlState state);
    void setTitleColor(const std::optional<QColor>& color, RBControlState state);
    std::optional<QColor> titleColor(RBControlState state) const;
    void setImage(const std::optional<KitImage>& image, RBControlState state);
    void setImageTintColor(const std::optional<QColor>& color, RBControlState state);
    // The shown image of the state, without falling back to another state.
    std::optional<KitImage> image(RBControlState state) const;
    void setBackgroundColor(const std::optional<QColor>& color, RBControlState state);
    void removeAllBackgroundColors() { m_backgroundColors.clear(); }

    // The styled title of a state: the attributed title, else the plain title in the system
    // font and the state's own title colour (white when it has none), else none.
    std::optional<RBAttributedString> attributedTitle(RBControlState state) const;

    Shown<RBAttributedString> shownTitle(bool enabled, bool highlighted, bool selected) const;
    Shown<KitImage> shownImage(bool enabled, bool highlighted, bool selected) const;
    std::optional<QColor> shownBackgroundColor(bool enabled, bool highlighted, bool selected) const;

    // What plain titles are styled with.
    void setSystemFont(const QFont& font) { m_systemFont = font; }
    void setLineBreakMode(LineBreakMode mode) { m_lineBreakMode = mode; }

private:
    std::map<RBControlState, QString> m_titles;
    std::map<RBControlState, RBAttributedString> m_attributedTitles;
    std::map<RBControlState, QColor> m_titleColors;
    std::map<RBControlState, KitImage> m_images;
    std::map<RBControlState, KitImage> m_tintedImages;
    std::map<RBControlState, QColor> m_imageTintColors;
    std::map<RBControlState, QColor> m_backgroundColors;
    QFont m_systemFont;
    LineBreakMode m_lineBreakMode = LineBreakMode::byTruncatingTail;
};

} // namespace kalvo
