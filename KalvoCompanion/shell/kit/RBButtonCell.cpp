/*
 * Stores the highlight before notifying, so the callback reads the new value; the guarded owner
 * pointer silences notifications once the widget is destroyed.
 */
#include "RBButtonCell.h"

namespace kalvo {

void RBButtonCell::setDelegate(QWidget* owner, RBButtonCellDelegate* delegate)
{
    m_owner = owner;
    m_delegate = delegate;
}

RBButtonCellDelegate* RBButtonCell::delegate() const
{
    return m_owner ? m_delegate : nullptr;
}

void RBButtonCell::highlight(bool flag)
{
    m_isHighlighted = flag;
    if (auto* target = delegate())
        target->buttonCell(this, flag);
}

} // namespace kalvo
