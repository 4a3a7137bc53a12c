#pragma once

#include "RBControlState.h"

#include <QVariant>
#include <QWidget>

namespace kalvo {

// A control base with a represented object and the selected and highlighted flags kept in one
// option set. Changing the flags redraws nothing by itself: they are state for subclasses.
class RBControl : public QWidget {
    Q_OBJECT
public:
    explicit RBControl(QWidget* parent = nullptr);

    const QVariant& representedObject() const { return m_representedObject; }
    void setRepresentedObject(const QVariant& object) { m_representedObject = object; }
    bool isTrackingActive() const { return m_isTrackingActive; }
    void setIsTrackingActive(bool active) { m_isTrackingActive = active; }
    const RBControlAppearance& controlAppearance() const { return m_controlAppearance; }
    void setControlAppearance(const RBControlAppearance& appearance) { m_controlAppearance = appearance; }

    bool isSelected() const { return m_controlAppearance.contains(RBControlAppearance::selected); }
    void setIsSelected(bool selected);
    bool isHighlighted() const { return m_controlAppearance.contains(RBControlAppearance::highlighted); }
    void setHighlighted(bool highlighted);
    // The animation flag is accepted and ignored.
    void setSelected(bool selected, bool animated);
    void setHighlighted(bool highlighted, bool animated);

    bool acceptsInteractionEvents() const { return m_acceptsInteractionEvents; }
    void setAcceptsInteractionEvents(bool accepts);
    QWidget* hitTest(const QPoint& point) const;

private:
    void setFlag(int64_t member, bool on);

    QVariant m_representedObject;
    bool m_isTrackingActive = false;
    RBControlAppearance m_controlAppearance;
    bool m_acceptsInteractionEvents = true;
};

} // namespace kalvo
