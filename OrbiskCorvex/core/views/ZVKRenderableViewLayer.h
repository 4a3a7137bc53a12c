#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class QAbstractAnimation;
class QAnimationGroup;
class QVariantAnimation;

// What Core Animation's layer is to a renderable view, for the composer: a model transform and
// opacity, and a presentation that running animation groups move away from the model. A group's
// QVariantAnimations animate the key named by their objectName: "transform" (QTransform values)
// or "opacity" (double). The transform is only set through `setPerspectiveTransform`, so the
// widget machinery can never move it. Main thread only.
class ZVK_EXPORT ZVKRenderableViewLayer {
public:
    using AnimationDidStartHandler = std::function<void(QAbstractAnimation*)>;
    using AnimationDidStopHandler = std::function<void(QAbstractAnimation*, bool finished)>;

    ZVKRenderableViewLayer();
    ~ZVKRenderableViewLayer();
    ZVKRenderableViewLayer(const ZVKRenderableViewLayer&) = delete;
    ZVKRenderableViewLayer& operator=(const ZVKRenderableViewLayer&) = delete;

    platform::Transform3D perspectiveTransform() const { return m_transform; }
    void setPerspectiveTransform(const platform::Transform3D& transform);
    // Ignored unless called from `setPerspectiveTransform`.
    void setTransform(const platform::Transform3D& transform);
    platform::Transform3D transform() const { return m_transform; }
    double opacity() const { return m_opacity; }
    void setOpacity(double opacity) { m_opacity = opacity; }
    // How often the transform actually changed (a repeated value does not count).
    int transformChangesCount() const { return m_transformChanges; }

    // While a group runs (or was kept after it ended), the presentation differs from the model.
    bool hasPresentationLayer() const;
    platform::Transform3D presentationTransform() const;
    double presentationOpacity() const;

    // Takes the group, starts it and reports its start and stop to the handlers. Nothing for a
    // null group or an empty key; a group under the same key replaces the older one.
    void addRenderableAnimationGroup(QAnimationGroup* group, const QString& key);
    void removeAllAnimations();

    void setAnimationDidStartHandler(AnimationDidStartHandler handler) { m_didStart = std::move(handler); }
    void setAnimationDidStopHandler(AnimationDidStopHandler handler) { m_didStop = std::move(handler); }

    static platform::Transform3D transform3DFromAffine(const platform::AffineTransform& transform);
    static platform::AffineTransform affineFromTransform3D(const platform::Transform3D& transform);

private:
    void animationStopped(const QString& key, QAbstractAnimation* group, bool finished);

    bool m_allowsSetTransformCalls = false;
    platform::Transform3D m_transform;
    double m_opacity = 1;
    int m_transformChanges = 0;
    std::map<QString, QPointer<QAnimationGroup>> m_groups;
    AnimationDidStartHandler m_didStart;
    AnimationDidStopHandler m_didStop;
};
