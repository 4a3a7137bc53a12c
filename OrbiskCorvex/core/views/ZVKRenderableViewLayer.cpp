/*
 * Keeps a renderable view's model transform and opacity, and works out what they look like while
 * animation groups run. Groups are held by key in m_groups. Adding one connects its state changes
 * and then starts it, and a stop leads through animationStopped, which forgets the group, reports
 * it and schedules its deletion. The presentation getters start from the model value and let the
 * current values of the held groups override it, so the model is not changed by an animation.
 */
#include "OrbiskCorvex/core/views/ZVKRenderableViewLayer.h"

#include <QAnimationGroup>
#include <QTransform>
#include <QVariantAnimation>

namespace {

// Mixes the six affine entries one by one, so m11 going from 1 to 2 is 1.25 at progress 0.25. The
// projective entries of a QTransform are not carried over.
QVariant interpolateTransform(const QTransform& from, const QTransform& to, qreal progress)
{
    auto mix = [progress](qreal a, qreal b) { return a + (b - a) * progress; };
    return QTransform(mix(from.m11(), to.m11()), mix(from.m12(), to.m12()), mix(from.m21(), to.m21()),
        mix(from.m22(), to.m22()), mix(from.dx(), to.dx()), mix(from.dy(), to.dy()));
}

platform::AffineTransform affineFromQTransform(const QTransform& t)
{
    return { t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy() };
}

// The animations of a group and of its nested groups.
template <class Visit> void forEachAnimation(QAbstractAnimation* animation, Visit&& visit)
{
    // Groups are walked in child order, depth first. Animations that hold no value, such as
    // pauses, match neither cast and are skipped.
    if (auto* group = qobject_cast<QAnimationGroup*>(animation)) {
        for (int i = 0; i < group->animationCount(); ++i)
            forEachAnimation(group->animationAt(i), visit);
    } else if (auto* variant = qobject_cast<QVariantAnimation*>(animation)) {
        visit(variant);
    }
}

} // namespace

ZVKRenderableViewLayer::ZVKRenderableViewLayer()
{
    // Qt has no built-in interpolation for QTransform, so without this registration a "transform"
    // animation would have no in-between values. The registration is global to the process, and
    // repeating it for each layer sets the same function.
    qRegisterAnimationInterpolator<QTransform>(interpolateTransform);
}

ZVKRenderableViewLayer::~ZVKRenderableViewLayer()
{
    // The handlers are dropped first so that the removal below does not call out to an owner while
    // the layer is being destroyed.
    m_didStart = nullptr;
    m_didStop = nullptr;
    removeAllAnimations();
}

void ZVKRenderableViewLayer::setPerspectiveTransform(const platform::Transform3D& transform)
{
    // Opens the gate that setTransform checks, for this one call.
    m_allowsSetTransformCalls = true;
    setTransform(transform);
    m_allowsSetTransformCalls = false;
}

void ZVKRenderableViewLayer::setTransform(const platform::Transform3D& transform)
{
    if (!m_allowsSetTransformCalls || transform == m_transform)
        return;
    m_transform = transform;
    ++m_transformChanges;
}

bool ZVKRenderableViewLayer::hasPresentationLayer() const
{
    // A QPointer turns null when its group is deleted elsewhere, so a leftover key alone does not
    // count as a presentation.
    for (const auto& [key, group] : m_groups)
        if (group)
            return true;
    return false;
}

platform::Transform3D ZVKRenderableViewLayer::presentationTransform() const
{
    // An animated value replaces the model transform and is not multiplied with it. If several
    // groups animate "transform", the last one in key order wins.
    platform::Transform3D result = m_transform;
    for (const auto& [key, group] : m_groups) {
        if (!group)
            continue;
        forEachAnimation(group.data(), [&](QVariantAnimation* animation) {
            if (animation->objectName() == QLatin1String("transform")
                && animation->currentValue().canConvert<QTransform>())
                result = transform3DFromAffine(affineFromQTransform(animation->currentValue().value<QTransform>()));
        });
    }
    return result;
}

double ZVKRenderableViewLayer::presentationOpacity() const
{
    double result = m_opacity;
    for (const auto& [key, group] : m_groups) {
        if (!group)
            continue;
        forEachAnimation(group.data(), [&](QVariantAnimation* animation) {
            if (animation->objectName() == QLatin1String("opacity"))
                result = animation->currentValue().toDouble();
        });
    }
    return result;
}

void ZVKRenderableViewLayer::addRenderableAnimationGroup(QAnimationGroup* group, const QString& key)
{
    if (!group || key.isEmpty())
        return;
    // The older group leaves the map before it is stopped, so the stop handler already finds the
    // key free. Stopping a running group also schedules its deletion through animationStopped. The
    // QPointer covers the case where a handler deletes the group first.
    if (auto it = m_groups.find(key); it != m_groups.end() && it->second && it->second != group) {
        QPointer<QAnimationGroup> old = it->second;
        m_groups.erase(it);
        old->stop();
        delete old.data();
    }
    m_groups[key] = group;
    QObject::connect(group, &QAbstractAnimation::stateChanged, group,
        [this, group, key](QAbstractAnimation::State state, QAbstractAnimation::State) {
            if (state == QAbstractAnimation::Running) {
                if (m_didStart)
                    m_didStart(group);
            } else if (state == QAbstractAnimation::Stopped) {
                // A group that reached its total duration counts as finished. One stopped at 200
                // ms of 500 ms is reported as not finished.
                animationStopped(key, group, group->currentTime() >= group->totalDuration());
            }
        });
    // Started only after the connection is made, otherwise the start handler would miss the change
    // to Running.
    group->start();
}

void ZVKRenderableViewLayer::animationStopped(const QString& key, QAbstractAnimation* group, bool finished)
{
    // The pointer is compared as well as the key, because a replacement may already sit under the
    // same key and must stay.
    if (auto it = m_groups.find(key); it != m_groups.end() && it->second == group)
        m_groups.erase(it);
    if (m_didStop)
        m_didStop(group, finished);
    // This runs inside the group's own stateChanged signal, so the deletion has to wait for the
    // event loop.
    group->deleteLater();
}

void ZVKRenderableViewLayer::removeAllAnimations()
{
    // The map is emptied before any handler runs, so a handler that asks the layer sees no
    // animations and can add new ones without disturbing this loop.
    auto groups = std::move(m_groups);
    m_groups.clear();
    for (auto& [key, group] : groups) {
        if (!group)
            continue;
        // Without the disconnect, stop() would also go through animationStopped and the stop would
        // be reported twice.
        QObject::disconnect(group, nullptr, group, nullptr);
        group->stop();
        if (m_didStop)
            m_didStop(group, false);
        delete group.data();
    }
}

platform::Transform3D ZVKRenderableViewLayer::transform3DFromAffine(const platform::AffineTransform& t)
{
    // Translation goes into the fourth row, m41 and m42. Entries not assigned here keep the
    // defaults of Transform3D.
    platform::Transform3D result;
    result.m11 = t.a;
    result.m12 = t.b;
    result.m21 = t.c;
    result.m22 = t.d;
    result.m41 = t.tx;
    result.m42 = t.ty;
    return result;
}

platform::AffineTransform ZVKRenderableViewLayer::affineFromTransform3D(const platform::Transform3D& t)
{
    // Keeps just the six entries that transform3DFromAffine fills; depth and perspective are
    // dropped.
    return { t.m11, t.m12, t.m21, t.m22, t.m41, t.m42 };
}
