/*
 * Holds a subview at given distances from its container's edges. pinSubview reduces the inset list
 * to four values, makes a PinConstraint for each edge and gives them to a PinApplier, which works
 * out the subview's geometry again when the container resizes or turns its layout direction, or
 * when a constraint emits changed. Constraints and applier are children of the subview and are
 * deleted with it.
 */
#include "ViewPinning.h"

#include <QEvent>
#include <QWidget>

#include <cmath>

namespace kalvo {

namespace {

// Applies a subview's active pin constraints whenever its container resizes or a constraint
// changes. One per pinned subview.
class PinApplier : public QObject {
public:
    PinApplier(QWidget* container, QWidget* subview, const std::array<PinConstraint*, 4>& constraints)
        : QObject(subview)
        , m_container(container)
        , m_subview(subview)
        , m_constraints(constraints)
    {
        container->installEventFilter(this);
        for (auto* constraint : constraints)
            connect(constraint, &PinConstraint::changed, this, &PinApplier::apply);
        // When pinSubview creates the applier the constraints are still inactive, so this call
        // keeps the current geometry.
        apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A change of layout direction swaps the sides of leading and trailing without a resize,
        // so it needs its own check.
        if (watched == m_container
            && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutDirectionChange))
            apply();
        return false;
    }

    void apply()
    {
        // A subview moved to another container no longer follows its old constraints.
        if (!m_container || !m_subview || m_subview->parentWidget() != m_container)
            return;
        const bool rtl = m_container->layoutDirection() == Qt::RightToLeft;
        const QRect current = m_subview->geometry();
        const int width = m_container->width();
        const int height = m_container->height();
        // The edges start from the current geometry, so one without an active constraint stays
        // where it is. Right and bottom are position plus size, because QRect::right() and
        // bottom() are one less.
        int left = current.left();
        int right = current.x() + current.width();
        int top = current.top();
        int bottom = current.y() + current.height();
        for (auto* constraint : m_constraints) {
            if (!constraint->isActive())
                continue;
            // Widget geometry is in whole pixels; halves round away from zero, so 2.5 becomes 3.
            const int c = int(std::lround(constraint->constant()));
            switch (constraint->edge()) {
            // In a container 200 wide, a leading constant of 10 puts the left edge at 10, or in a
            // right-to-left layout the right edge at 200 - 10 = 190. Trailing is the mirror image.
            case PinConstraint::Edge::leading:
                (rtl ? right : left) = rtl ? width - c : c;
                break;
            case PinConstraint::Edge::trailing:
                (rtl ? left : right) = rtl ? c : width - c;
                break;
            case PinConstraint::Edge::top:
                top = c;
                break;
            case PinConstraint::Edge::bottom:
                bottom = height - c;
                break;
            }
        }
        // Insets that overlap give a size of zero, not a negative one: 60 on both sides of a width
        // of 100 gives left 60, right 40 and width 0.
        m_subview->setGeometry(QRect(left, top, std::max(0, right - left), std::max(0, bottom - top)));
    }

private:
    QPointer<QWidget> m_container;
    QPointer<QWidget> m_subview;
    std::array<PinConstraint*, 4> m_constraints;
};

} // namespace

// Walks the list once from the front; edges it does not name stay at 0, and an entry for all edges
// replaces whatever came before it. Leading 5, all 10, top 2 resolves to leading 10, trailing 10,
// top 2, bottom 10.
ResolvedInsets ResolvedInsets::resolve(const QList<Insets>& insets)
{
    ResolvedInsets resolved;
    for (const Insets& inset : insets) {
        switch (inset.kind) {
        case Insets::Kind::leading:
            resolved.leading = inset.value;
            break;
        case Insets::Kind::trailing:
            resolved.trailing = inset.value;
            break;
        case Insets::Kind::top:
            resolved.top = inset.value;
            break;
        case Insets::Kind::bottom:
            resolved.bottom = inset.value;
            break;
        case Insets::Kind::all:
            resolved = { inset.value, inset.value, inset.value, inset.value };
            break;
        }
    }
    return resolved;
}

// A new constraint is inactive and has no effect on the geometry until setActive(true).
PinConstraint::PinConstraint(QWidget* container, QWidget* subview, Edge edge, qreal constant)
    : QObject(subview)
    , m_container(container)
    , m_subview(subview)
    , m_edge(edge)
    , m_constant(constant)
{
}

void PinConstraint::setConstant(qreal constant)
{
    m_constant = constant;
    // Emitted even when the value is the same, so setting it again also makes the applier run.
    emit changed();
}

void PinConstraint::setActive(bool active)
{
    m_isActive = active;
    emit changed();
}

std::array<PinConstraint*, 4> pinSubview(QWidget* container, QWidget* subview, const QList<Insets>& insets)
{
    const ResolvedInsets resolved = ResolvedInsets::resolve(insets);
    std::array<PinConstraint*, 4> constraints {
        new PinConstraint(container, subview, PinConstraint::Edge::leading, resolved.leading),
        new PinConstraint(container, subview, PinConstraint::Edge::trailing, resolved.trailing),
        new PinConstraint(container, subview, PinConstraint::Edge::top, resolved.top),
        new PinConstraint(container, subview, PinConstraint::Edge::bottom, resolved.bottom),
    };
    auto* applier = new PinApplier(container, subview, constraints);
    for (auto* constraint : constraints) {
        // With the signal blocked the applier does not run while only some of the edges are
        // active; the single apply below places all four together.
        const QSignalBlocker blocker(constraint);
        constraint->setActive(true);
    }
    applier->apply();
    return constraints;
}

} // namespace kalvo
