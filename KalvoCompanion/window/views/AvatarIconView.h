#pragma once

#include "platform/core/Published.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace kalvo {

// The placeholder of a person when no video is available: a coloured area with a picture
// (cropped to fill) or the person's initials.
class AvatarIconView : public QWidget {
    Q_OBJECT
public:
    class Model {
    public:
        Model(std::optional<QImage> icon, std::optional<QString> name, QColor backgroundColor, bool showOverlay);
        platform::Published<std::optional<QImage>> icon;
        platform::Published<std::optional<QString>> name;
        platform::Published<QColor> backgroundColor;
        platform::Published<bool> showOverlay;
    };

    // Random hue, saturation 0.5 to 0.7, brightness 0.7.
    static QColor randomColor();

    // The model must outlive the view.
    explicit AvatarIconView(Model& model, QWidget* parent = nullptr);
    Model& model() const { return m_model; }

    // The initials as drawn and their font size, after shrinking to fit on one line (at most
    // down to a tenth of 0.4 x height).
    QString shownInitials() const;
    qreal initialsPixelSize() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Model& m_model;
    std::vector<platform::Subscription> m_subscriptions;
};

// Hosts an avatar icon and sets its picture and name together. The view is unowned until it is
// given a parent.
class AvatarIconViewController {
public:
    explicit AvatarIconViewController(AvatarIconView::Model& model);
    AvatarIconView* view() const { return m_view; }
    void update(const std::optional<QImage>& icon, const std::optional<QString>& name);

private:
    AvatarIconView::Model& m_model;
    QPointer<AvatarIconView> m_view;
};

} // namespace kalvo
