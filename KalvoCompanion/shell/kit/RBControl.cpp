/*
 * Keeps a control's selected and highlighted flags as bits of one value, converts raw numbers to
 * states, and decides which widget a point hits.
 */
#include "RBControl.h"

namespace kalvo {

std::optional<RBControlState> rbControlStateFromRawValue(int64_t rawValue)
{
    if (rawValue < 0 || rawValue > 3)
        return std::nullopt;
    return RBControlState(rawValue);
}

RBControl::RBControl(QWidget* parent)
    : QWidget(parent)
{
    setEnabled(true);
}

// Each flag is set or cleared on its own bit, so changing selection leaves the highlight alone.
void RBControl::setFlag(int64_t member, bool on)
{
    if (m_controlAppearance.contains(member) == on)
        return;
    if (on)
        m_controlAppearance.insert(member);
    else
        m_controlAppearance.remove(member);
}

void RBControl::setIsSelected(bool selected)
{
    setFlag(RBControlAppearance::selected, selected);
}

void RBControl::setHighlighted(bool highlighted)
{
    setFlag(RBControlAppearance::highlighted, highlighted);
}

void RBControl::setSelected(bool selected, bool)
{
    setIsSelected(selected);
}

void RBControl::setHighlighted(bool highlighted, bool)
{
    setHighlighted(highlighted);
}

void RBControl::setAcceptsInteractionEvents(bool accepts)
{
    m_acceptsInteractionEvents = accepts;
    setAttribute(Qt::WA_TransparentForMouseEvents, !accepts);
}

// The point is in this control's own coordinates. A control that refuses interaction hides its
// children from the test too; otherwise a child at the point wins, and the control itself answers
// for its empty areas.
QWidget* RBControl::hitTest(const QPoint& point) const
{
    if (!m_acceptsInteractionEvents || !rect().contains(point))
        return nullptr;
    QWidget* child = childAt(point);
    return child ? child : const_cast<RBControl*>(this);
}

} // namespace kalvo
