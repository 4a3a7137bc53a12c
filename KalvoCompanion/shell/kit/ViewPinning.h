#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <array>

namespace kalvo {

// One inset for pinSubview: which edge (or all four) and by how much.
struct Insets {
    enum class Kind { leading, trailing, top, bottom, all };
    Kind kind;
    qreal value;

    static Insets leading(qreal value) { return { Kind::leading, value }; }
    static Insets trailing(qreal value) { return { Kind::trailing, value }; }
    static Insets top(qreal value) { return { Kind::top, value }; }
    static Insets bottom(qreal value) { return { Kind::bottom, value }; }
    static Insets all(qreal value) { return { Kind::all, value }; }
};

// The four insets after walking a list in order (later entries override earlier ones).
struct ResolvedInsets {
    qreal leading = 0;
    qreal trailing = 0;
    qreal top = 0;
    qreal bottom = 0;

    static ResolvedInsets resolve(const QList<Insets>& insets);
    bool operator==(const ResolvedInsets&) const = default;
};

// Keeps one edge of a subview at a distance from the same edge of its container; positive
// constants move the subview's edge inwards. The subview's geometry follows while active.
class PinConstraint : public QObject {
    Q_OBJECT
public:
    enum class Edge { leading, trailing, top, bottom };

    PinConstraint(QWidget* container, QWidget* subview, Edge edge, qreal constant);

    Edge edge() const { return m_edge; }
    qreal constant() const { return m_constant; }
    void setConstant(qreal constant);
    bool isActive() const { return m_isActive; }
    void setActive(bool active);
    QWidget* container() const { return m_container; }
    QWidget* subview() const { return m_subview; }

signals:
    void changed();

private:
    QPointer<QWidget> m_container;
    QPointer<QWidget> m_subview;
    Edge m_edge;
    qreal m_constant;
    bool m_isActive = false;
};

// Pins `subview` (already a child of `container`) to all four edges of `container` with the
// given insets, activates the four constraints and answers them in the order leading,
// trailing, top, bottom. The constraints belong to the subview.
std::array<PinConstraint*, 4> pinSubview(QWidget* container, QWidget* subview, const QList<Insets>& insets = {});

} // namespace kalvo
