/*
 * Fits a view to an arbitrary quad and translates its place in the widget tree into the values its
 * on-screen context is drawn with. transformToFitQuad() moves the widget to the quad's bounding
 * box and stores two matrices, one for the layer and a flipped one for the composer;
 * updateTransformWithSize() replays the stored points at another size, and clearTransform() undoes
 * the fit. The context updates walk from contentView() up towards the capture view, gathering
 * clipping, layer transforms and opacity. The transform update reads the fit's state, so a fit has
 * to come before it to be taken into account.
 */
#include "OrbiskCorvex/core/geometry/ZVKTransformGeometry.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

#include <QGraphicsOpacityEffect>

#include <algorithm>
#include <cmath>

// A view's geometry relative to the capture view: quad fits, and the crop, transform and opacity
// its on-screen context is drawn with. Quad points are in the superview's coordinates with y
// upward, in units of the reference size, as the clients give them.

namespace {

// T, then A.
platform::AffineTransform concat(const platform::AffineTransform& t, const platform::AffineTransform& a)
{
    // Points are row vectors, so the order matters: a move by 10 followed by a scale of 2 gives tx
    // 20, the reverse gives 10.
    return { t.a * a.a + t.b * a.c, t.a * a.b + t.b * a.d, t.c * a.a + t.d * a.c, t.c * a.b + t.d * a.d,
        t.tx * a.a + t.ty * a.c + a.tx, t.tx * a.b + t.ty * a.d + a.ty };
}

double effectOpacity(const QWidget* widget)
{
    // A missing effect, one of another kind or a disabled one counts as fully opaque, so it leaves
    // the product of opacities unchanged.
    auto* effect = dynamic_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect && effect->isEnabled() ? effect->opacity() : 1.0;
}

QRectF rectIn(const QWidget* widget, const QWidget* ancestor)
{
    // mapTo() requires the ancestor to be a real parent of the widget at some level. The result is
    // not clipped and can have a negative origin.
    return QRectF(widget->mapTo(ancestor, QPoint(0, 0)), QSizeF(widget->size()));
}

} // namespace

// Solves in closed form for the projective matrix that takes the rect's corner (X, Y) to tl, (X +
// W, Y) to tr, (X, Y + H) to bl and the opposite corner to br. The names only describe this
// pairing; callers pass the corners in another order to flip the mapping. For a 10 x 10 rect at
// the origin and an upright 20 x 10 quad, a is -40000 and i is -20000, so m11 is 2.
platform::Transform3D ZVKRenderableView::rectToQuad(
    platform::Rect rect, platform::Point tl, platform::Point tr, platform::Point bl, platform::Point br)
{
    const double X = rect.origin.x, Y = rect.origin.y, W = rect.size.width, H = rect.size.height;
    const double x1 = tl.x, y1 = tl.y, x2 = tr.x, y2 = tr.y, x3 = bl.x, y3 = bl.y, x4 = br.x, y4 = br.y;
    const double y21 = y2 - y1, y32 = y3 - y2, y43 = y4 - y3, y14 = y1 - y4, y31 = y3 - y1, y42 = y4 - y2;
    const double a = -H * (x2 * x3 * y14 + x2 * x4 * y31 - x1 * x4 * y32 + x1 * x3 * y42);
    const double b = W * (x2 * x3 * y14 + x3 * x4 * y21 + x1 * x4 * y32 + x1 * x2 * y43);
    const double c = H * X * (x2 * x3 * y14 + x2 * x4 * y31 - x1 * x4 * y32 + x1 * x3 * y42)
        - H * W * x1 * (x4 * y32 - x3 * y42 + x2 * y43)
        - W * Y * (x2 * x3 * y14 + x3 * x4 * y21 + x1 * x4 * y32 + x1 * x2 * y43);
    const double d = H * (-x4 * y21 * y3 + x2 * y1 * y43 - x1 * y2 * y43 - x3 * y1 * y4 + x3 * y2 * y4);
    const double e = W * (x4 * y2 * y31 - x3 * y1 * y42 - x2 * y31 * y4 + x1 * y3 * y42);
    const double f = -(W
            * (x4 * (Y * y2 * y31 + H * y1 * y32) - x3 * (H + Y) * y1 * y42 + H * x2 * y1 * y43
                + x2 * Y * (y1 - y3) * y4 + x1 * Y * y3 * (-y2 + y4))
        - H * X * (x4 * y21 * y3 - x2 * y1 * y43 + x3 * (y1 - y2) * y4 + x1 * y2 * (-y3 + y4)));
    // g and h are the perspective terms. Both are zero for a parallelogram, which leaves a purely
    // affine matrix.
    const double g = H * (x3 * y21 - x4 * y21 + (-x1 + x2) * y43);
    const double h = W * (-x2 * y31 + x4 * y31 + (x1 - x3) * y42);
    double i = W * Y * (x2 * y31 - x4 * y31 - x1 * y42 + x3 * y42)
        + H
            * (X * (-(x3 * y21) + x4 * y21 + x1 * y43 - x2 * y43)
                + W * (-(x3 * y2) + x4 * y2 + x2 * y3 - x4 * y3 - x2 * y4 + x3 * y4));
    // A degenerate quad is mapped with a small denominator instead of dividing by zero.
    if (std::abs(i) < 0.0001)
        i = i > 0 ? 0.0001 : -0.0001;
    // i is the entry that belongs in m44. Dividing the others by it scales that entry to 1, so m44
    // is not assigned; the z entries are left alone because the points are flat.
    platform::Transform3D t;
    t.m11 = a / i;
    t.m12 = d / i;
    t.m14 = g / i;
    t.m21 = b / i;
    t.m22 = e / i;
    t.m24 = h / i;
    t.m41 = c / i;
    t.m42 = f / i;
    return t;
}

platform::Rect ZVKRenderableView::boundingBoxForQuad(
    platform::Point tr, platform::Point tl, platform::Point bl, platform::Point br)
{
    // The corners may come in any order, even crossed, and the size is never negative. Note that
    // the parameters start with tr, unlike those of rectToQuad().
    const double minX = std::min({ tr.x, tl.x, bl.x, br.x }), maxX = std::max({ tr.x, tl.x, bl.x, br.x });
    const double minY = std::min({ tr.y, tl.y, bl.y, br.y }), maxY = std::max({ tr.y, tl.y, bl.y, br.y });
    return { minX, minY, maxX - minX, maxY - minY };
}

std::vector<platform::Point> ZVKRenderableView::lastAppliedTransformPoints() const
{
    return m_lastAppliedTransformPoints;
}

void ZVKRenderableView::transformToFitQuad(
    platform::Point tl, platform::Point tr, platform::Point bl, platform::Point br, platform::Size originalSize)
{
    // Stored in order around the outline and before scaling, so the points can be reused with
    // another size. This happens ahead of the early return, so a view that has no size yet can be
    // fitted later by updateTransformWithSize().
    m_lastAppliedTransformPoints = { tl, tr, br, bl };
    if (geometry().isNull() || (geometry().x() == 0 && geometry().y() == 0 && width() == 0 && height() == 0))
        return;
    for (platform::Point* p : { &tl, &tr, &bl, &br }) {
        p->x *= originalSize.width;
        p->y *= originalSize.height;
    }
    const platform::Rect box = boundingBoxForQuad(tr, tl, bl, br);
    // Saved on the first fit only. A repeated fit would otherwise record the already fitted frame,
    // and clearTransform() could not restore the real one.
    if (!m_hasPerspectiveTransform)
        m_frameBeforeTransform = geometry();
    // The box has y upward in the superview; widgets have it downward.
    const double parentHeight = parentWidget() ? parentWidget()->height() : box.maxY();
    // In a parent 600 high, a box from y 100 to 300 gets its top at 600 - 300 = 300. Without a
    // parent the top is 0. Only the widget frame is rounded; the matrices below use the exact box.
    setGeometry(QRect(int(std::lround(box.origin.x)), int(std::lround(parentHeight - box.maxY())),
        int(std::lround(box.size.width)), int(std::lround(box.size.height))));
    auto relative = [&](platform::Point p) { return platform::Point { p.x - box.origin.x, p.y - box.origin.y }; };
    const platform::Point tl2 = relative(tl), tr2 = relative(tr), bl2 = relative(bl), br2 = relative(br);
    const platform::Rect bounds(0, 0, box.size.width, box.size.height);
    // The y axis points upward here, so the rect's zero corner pairs with the bottom left. An
    // upright quad that fills its box thus gives the identity.
    const platform::Transform3D layerTransform = rectToQuad(bounds, bl2, br2, tl2, tr2);
    m_layer.setPerspectiveTransform(layerTransform);
    // Kept so that the context transform can recognise the vertical offset that comes from this
    // fit.
    m_perspectiveTransformBeforeInvert = layerTransform;
    // The composer's y points downward: the mapping followed by a vertical flip.
    platform::Transform3D mapping = rectToQuad(bounds, tl2, tr2, bl2, br2);
    const double frameHeight = box.size.height;
    platform::Transform3D flipped = mapping;
    flipped.m12 = -mapping.m12;
    flipped.m22 = -mapping.m22;
    flipped.m32 = -mapping.m32;
    flipped.m42 = -mapping.m42;
    // The flip is y' = height - y, but y is still to be divided by w, so the height is weighted
    // with the w column. For an upright quad 200 high, m22 goes from -1 to 1 and m42 from 200 to
    // -200 + 200 = 0.
    flipped.m12 += mapping.m14 * frameHeight;
    flipped.m22 += mapping.m24 * frameHeight;
    flipped.m32 += mapping.m34 * frameHeight;
    flipped.m42 += mapping.m44 * frameHeight;
    m_perspectiveTransform = flipped;
    m_hasPerspectiveTransform = true;
}

void ZVKRenderableView::clearTransform()
{
    if (!m_hasPerspectiveTransform)
        return;
    m_layer.setPerspectiveTransform(platform::Transform3D {});
    m_perspectiveTransform = platform::Transform3D {};
    // With no points left, updateTransformWithSize() does nothing until the next fit.
    m_lastAppliedTransformPoints.clear();
    if (m_frameBeforeTransform && !m_frameBeforeTransform->isEmpty())
        setGeometry(*m_frameBeforeTransform);
    m_hasPerspectiveTransform = false;
}

void ZVKRenderableView::updateTransformWithSize(platform::Size size)
{
    if (m_lastAppliedTransformPoints.size() < 4)
        return;
    // Four points at the origin would shrink the widget to an empty box.
    if (std::all_of(m_lastAppliedTransformPoints.begin(), m_lastAppliedTransformPoints.end(),
            [](platform::Point p) { return p.x == 0 && p.y == 0; }))
        return;
    const auto points = m_lastAppliedTransformPoints;
    // The stored order is tl, tr, br, bl while the parameters end with bl, br, hence index 3
    // before 2.
    transformToFitQuad(points[0], points[1], points[3], points[2], size);
}

bool ZVKRenderableView::liesOnView(const QWidget* view) const
{
    // Starts at the parent, so a view does not lie on itself; null gives false.
    for (const QWidget* v = parentWidget(); v; v = v->parentWidget())
        if (v == view)
            return true;
    return false;
}

void ZVKRenderableView::updateOnscreenContextParametersWithComposeCaptureView(QWidget* captureView)
{
    // With a null capture view the crop and transform keep their previous values, whereas the
    // opacity is still computed, over all ancestors.
    updateOnscreenContextCropRectWithComposeCaptureView(captureView);
    updateOnscreenContextTransformWithComposeCaptureView(captureView);
    updateOnscreenContextAlphaWithComposeCaptureView(captureView);
}

void ZVKRenderableView::updateOnscreenContextCropRectWithComposeCaptureView(QWidget* captureView)
{
    auto context = onscreenContext();
    if (!context || !captureView)
        return;
    // Every ancestor below the capture view clips its children.
    const QWidget* content = contentView();
    const QRectF full = rectIn(content, captureView);
    QRectF visible = full;
    // The capture view itself is left out, so parts beyond its edges stay in the crop.
    for (const QWidget* p = content->parentWidget(); p && p != captureView; p = p->parentWidget())
        visible = visible.intersected(rectIn(p, captureView));
    if (full.width() <= 0 || full.height() <= 0)
        return;
    // The crop is a fraction of the content: 200 wide with the left 50 hidden gives x 0.25 and w
    // 0.75. Fully hidden content gets zero width and height.
    const double w = visible.isEmpty() ? 0 : visible.width() / full.width();
    const double h = visible.isEmpty() ? 0 : visible.height() / full.height();
    double x = visible.isEmpty() ? 0 : (visible.x() - full.x()) / full.width();
    double y = visible.isEmpty() ? 0 : (visible.y() - full.y()) / full.height();
    const platform::Size scale = scalingOfTransform(ZVKRenderableViewLayer::affineFromTransform3D(
        m_layer.hasPresentationLayer() ? m_layer.presentationTransform() : m_layer.transform()));
    if (scale.width < 0)
        x = 1 - w;
    if (scale.height < 0)
        y = 1 - h;
    context->setLayerCropRect({ x, y, w, h });
}

void ZVKRenderableView::updateOnscreenContextTransformWithComposeCaptureView(QWidget* captureView)
{
    auto context = onscreenContext();
    if (!context || !captureView || captureView->width() <= 0 || captureView->height() <= 0)
        return;
    platform::AffineTransform t;
    if (!m_subviewOfPostprocessingAnimationContainer) {
        // Goes from the innermost view outward, so that each outer transform is applied after the
        // inner ones.
        for (QWidget* v = contentView(); v && v->parentWidget() && v != captureView; v = v->parentWidget()) {
            auto* renderable = dynamic_cast<ZVKRenderableView*>(v);
            if (!renderable)
                continue; // plain widgets have no transform
            // A quad fit is drawn by the perspective matrix; its layer transform would warp twice.
            if (renderable == this && m_hasPerspectiveTransform)
                continue;
            const auto& layer = renderable->layer();
            const platform::Transform3D layerTransform
                = layer.hasPresentationLayer() ? layer.presentationTransform() : layer.transform();
            // A layer moved by 30 first adds 30, and the correction of -60 below turns that into
            // -30.
            t = concat(t, ZVKRenderableViewLayer::affineFromTransform3D(layerTransform));
            // A vertical move of a layer counts the other way in the composer's coordinates,
            // except the one that belongs to the view's own quad fit.
            if (layerTransform.m42 != 0 && layerTransform.m42 != m_perspectiveTransformBeforeInvert.m42)
                t = concat(t, platform::AffineTransform::translation(0, -2 * layerTransform.m42));
        }
    }
    const double sx = double(width()) / captureView->width();
    const double sy = double(height()) / captureView->height();
    t = t.scaled(sx, sy);
    // t.a / sx is the scale that came from the layers alone. Half of the width it removes is added
    // to keep the view centred: at 200 wide and a layer scale of 0.5, tx grows by (200 - 100) / 2
    // = 50. A zero width makes t.a and sx both 0, which skips the division.
    if (t.a != sx)
        t.tx += (width() - width() * (t.a / sx)) / 2;
    if (t.d != sy)
        t.ty += (height() - height() * (t.d / sy)) / 2;
    context->setTransform(t);
}

void ZVKRenderableView::updateOnscreenContextAlphaWithComposeCaptureView(QWidget* captureView)
{
    auto context = onscreenContext();
    if (!context)
        return;
    if (m_onlyForAnimation) {
        context->setAlpha(0);
        return;
    }
    double alpha = 1;
    for (QWidget* v = contentView(); v && v != captureView; v = v->parentWidget()) {
        // Opacities multiply up the tree: an effect of 0.5 on a parent and a layer at 0.8 give
        // 0.4. A presentation layer's opacity takes precedence where there is one, and the capture
        // view's own opacity is not counted.
        alpha *= effectOpacity(v);
        if (auto* renderable = dynamic_cast<ZVKRenderableView*>(v))
            alpha *= renderable->layer().hasPresentationLayer() ? renderable->layer().presentationOpacity()
                                                                : renderable->layer().opacity();
    }
    context->setAlpha(float(alpha));
}
