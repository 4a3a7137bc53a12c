#pragma once

#include <QPointer>
#include <QWidget>

namespace kalvo {

class RBButtonCell;

// Told when a button cell's highlight changes.
class RBButtonCellDelegate {
public:
    virtual ~RBButtonCellDelegate() = default;
    virtual void buttonCell(RBButtonCell* cell, bool didHighlighted) = 0;
};

// The highlight tracker of an RBButton: never bordered, forwards highlight changes to its
// delegate while the delegate is alive.
class RBButtonCell {
public:
    RBButtonCell() = default;

    // The delegate is a widget; a destroyed delegate is never called.
    void setDelegate(QWidget* owner, RBButtonCellDelegate* delegate);
    RBButtonCellDelegate* delegate() const;

    bool isBordered() const { return false; }
    void setBordered(bool) { }
    bool isHighlighted() const { return m_isHighlighted; }
    void highlight(bool flag);

private:
    QPointer<QWidget> m_owner;
    RBButtonCellDelegate* m_delegate = nullptr;
    bool m_isHighlighted = false;
};

} // namespace kalvo
