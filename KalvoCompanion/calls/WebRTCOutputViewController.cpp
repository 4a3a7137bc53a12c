/*
 * Shows a call in the companion window by tying the call's state, the window's mode and the depth
 * sources to two video views. When the call connects, the current client starts drawing into both
 * views and is remembered so that the destructor can take them off again. Geometry comes from the
 * window mode and the widget's size, on every resize and mode change, and the microphone badge is
 * placed after the views because it depends on them. The wanted rendering mode is stored in the
 * remote view, so repeated decisions with the same result do nothing.
 */
#include "WebRTCOutputViewController.h"

#include "KalvoCompanion/calls/CallerAvatarView.h"
#include "KalvoCompanion/shell/SettingsManager.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QVBoxLayout>

namespace kalvo {

DisabledMicrophoneIconView::DisabledMicrophoneIconView(int iconSize, QWidget* parent)
    : QWidget(parent)
    , m_iconSize(iconSize)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Clicks on the badge go through to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DisabledMicrophoneIconView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(0.8 * 255)));
    // A square badge with a corner radius of half its width: a circle.
    painter.drawEllipse(rect());

    // The microphone, drawn in the icon's box, with a stroke across it.
    const QRectF box((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, qreal(m_iconSize), qreal(m_iconSize));
    // The stroke grows with the icon but never gets thinner than 1.5: an icon of 12 gives 1.0 and
    // is raised to 1.5, one of 24 gives 2.0.
    QPen pen(Qt::white, std::max(1.5, m_iconSize / 12.0), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal w = box.width();
    // The corner radius used below is half of this width (0.18 of 0.36), which makes both ends
    // half circles.
    const QRectF capsule(box.center().x() - w * 0.18, box.top() + w * 0.05, w * 0.36, w * 0.55);
    painter.drawRoundedRect(capsule, w * 0.18, w * 0.18);
    QPainterPath cup;
    cup.moveTo(box.center().x() - w * 0.3, box.top() + w * 0.42);
    // The control points lie at 0.8 w, but the curve only reaches 0.42 / 4 + 0.8 * 3 / 4 = 0.705
    // w. The stem starts at 0.74 w and joins it through the stroke's width and round cap.
    cup.cubicTo(box.center().x() - w * 0.3, box.top() + w * 0.8, box.center().x() + w * 0.3, box.top() + w * 0.8,
        box.center().x() + w * 0.3, box.top() + w * 0.42);
    painter.drawPath(cup);
    painter.drawLine(QPointF(box.center().x(), box.top() + w * 0.74), QPointF(box.center().x(), box.bottom()));
    painter.drawLine(box.topLeft() + QPointF(w * 0.1, w * 0.05), box.bottomRight() - QPointF(w * 0.1, w * 0.05));
}

// The initialisers rely on the order of the members in the class: the remote view reads
// m_services, the local view needs its container as parent, and the avatar needs the remote view.
WebRTCOutputViewController::WebRTCOutputViewController(WebRTCManager& manager, Services services, QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_services(std::move(services))
    , m_remoteView(new WebRTCOutputView(this, m_services.remoteDepth))
    , m_localViewContainer(new QWidget(this))
    , m_localView(new WebRTCOutputView(m_localViewContainer))
    , m_spinner(new SpinnerView(SpinnerView::Appearance::dark, this))
    , m_avatarIcon(
          new CallerAvatarView(QColor::fromHsv(int(QRandomGenerator::global()->bounded(360)), 140, 200), m_remoteView))
{
    // A QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("background: black;"));
    m_avatarIcon->hide();

    m_remoteView->setContentMode(MTKImageView::ContentMode::scaleAspectFill);
    m_localView->setContentMode(MTKImageView::ContentMode::scaleAspectFill);
    // Only the preview is mirrored, so that people see themselves as in a mirror; the remote
    // picture keeps its orientation.
    m_localView->setContentFlip({ MTKImageView::ContentFlip::horizontal });

    auto* localLayout = new QVBoxLayout(m_localViewContainer);
    localLayout->setContentsMargins(0, 0, 0, 0);
    localLayout->addWidget(m_localView);
    auto* shadow = new QGraphicsDropShadowEffect(m_localViewContainer);
    shadow->setColor(QColor(0, 0, 0, int(0.25 * 255)));
    shadow->setBlurRadius(0.5);
    shadow->setOffset(0, -3);
    m_localViewContainer->setGraphicsEffect(shadow);

    m_spinner->setFixedSize(m_spinner->sizeHint());

    m_subscribers.push_back(
        m_manager.state.subscribe([this](WebRTCManager::State state) { callStateDidChange(state); }));
    m_subscribers.push_back(m_remoteView->isReadyToDisplay.subscribe([this](bool) { updateSpinner(); }));
    if (m_services.windowDisplayMode) {
        m_subscribers.push_back(m_services.windowDisplayMode->subscribe([this](WindowMode mode) {
            updateLayout(mode);
            updateRemoteAudioDisabledIcon(mode);
        }));
    }
    // The mode and the setting decide again when they change; the accessories are read then.
    DepthRenderingFollower::Sources decisive = m_services.depth;
    // Only the copy loses the accessories. m_services.depth keeps them for wantsDepthRendering.
    decisive.veyraDevices = nullptr;
    m_depthFollower = std::make_unique<DepthRenderingFollower>(
        decisive, [this](bool) { updateRemoteRenderingMode(); },
        [this](double level) { m_remoteView->depthRenderer().client().updateCamerasSpacing(level); });
    // Settles the first mode here, without waiting for a source to change.
    updateRemoteRenderingMode();
}

WebRTCOutputViewController::~WebRTCOutputViewController()
{
    // The callbacks capture this and use the child views, so they go first. The views themselves
    // are deleted later by QWidget's destructor and still exist while they are detached.
    m_subscribers.clear();
    m_depthFollower.reset();
    detachFromClient();
}

bool WebRTCOutputViewController::isSpinning() const
{
    return m_spinner->isAnimating();
}

void WebRTCOutputViewController::updateSpinner()
{
    // It spins until the remote video is on screen; while the placeholder stands in for a camera
    // that is off there is nothing to wait for.
    if (m_remoteView->isReadyToDisplay.value() || displaysRemoteVideoDisabledIcon)
        m_spinner->stopAnimation();
    else
        m_spinner->startAnimation();
}

void WebRTCOutputViewController::detachFromClient()
{
    // A client released meanwhile took its sinks off itself; only the current one still holds ours.
    WebRTCClient* client = m_manager.rtcClient();
    // The remembered pointer is only compared, not dereferenced, because its client may already be
    // gone.
    if (!m_attachedClient || client != m_attachedClient)
        return;
    client->removeRemoteVideoRenderer(m_remoteView);
    client->removeLocalVideoRenderer(m_localView);
    m_attachedClient = nullptr;
}

// Acts on the connected state alone. The remote view is remembered as attached only when there is
// a client to attach it to.
void WebRTCOutputViewController::callStateDidChange(WebRTCManager::State state)
{
    if (state != WebRTCManager::State::connected)
        return;
    WebRTCClient* client = m_manager.rtcClient();
    if (client) {
        client->startCaptureLocalVideo(
            m_localView, m_services.selectedVideoDevice ? m_services.selectedVideoDevice() : std::nullopt, {});
    }
    m_manager.startLocalVideo();
    if (client) {
        client->addRemoteVideoRenderer(m_remoteView);
        m_attachedClient = client;
    }
}

std::optional<WindowMode> WebRTCOutputViewController::currentWindowDisplayMode() const
{
    if (!m_services.windowDisplayMode)
        return std::nullopt;
    return m_services.windowDisplayMode->value();
}

void WebRTCOutputViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const auto mode = currentWindowDisplayMode();
    updateLayout(mode);
    updateRemoteAudioDisabledIcon(mode);
}

void WebRTCOutputViewController::updateLayout(std::optional<WindowMode> mode)
{
    // Without a layout for this mode and size the previous geometry stays.
    const auto layout = CallVideoLayout::make(mode, size());
    if (!layout)
        return;
    m_remoteView->setGeometry(layout->remoteView.toRect());
    // The avatar is a child of the remote view and takes its rect, which starts at 0,0. The
    // spinner below is a child of this widget and needs the layout's own coordinates.
    m_avatarIcon->setGeometry(m_remoteView->rect());
    m_localViewContainer->setGeometry(layout->localContainer.toRect());
    m_localView->setCornerRadius(layout->localCornerRadius);
    m_localViewContainer->setVisible(!layout->localHidden);
    m_spinner->move(int(layout->remoteView.center().x()) - m_spinner->width() / 2,
        int(layout->remoteView.center().y()) - m_spinner->height() / 2);
    // The order of these calls sets the stacking: the spinner lowest, then the preview, then the
    // badge on top.
    m_spinner->raise();
    m_localViewContainer->raise();
    if (m_badge)
        m_badge->raise();
}

// Builds the badge anew each time, as its icon size is fixed at construction. It reads the remote
// view's geometry, so updateLayout has to run first, as both the resize and the mode subscription
// do.
void WebRTCOutputViewController::updateRemoteAudioDisabledIcon(std::optional<WindowMode> mode)
{
    delete std::exchange(m_badge, nullptr);
    if (!displaysRemoteAudioDisabledIcon || !mode)
        return;
    const auto badge = MicrophoneBadgeLayout::make(*mode, size(), m_remoteView->geometry());
    m_badge = new DisabledMicrophoneIconView(int(badge.iconSize), this);
    m_badge->setGeometry(badge.frame.toRect());
    // A child created after its parent was shown stays hidden until it is shown itself.
    m_badge->show();
    m_badge->raise();
}

// Applies the flag that setDisplaysRemoteVideoDisabledIcon merely stores, so it has to be called
// after the setter. Hiding first covers the case where the flag is off.
void WebRTCOutputViewController::updateRemoteVideoDisabledIcon()
{
    m_avatarIcon->hide();
    updateSpinner();
    if (!displaysRemoteVideoDisabledIcon)
        return;
    const auto& partner = m_manager.calleeInfo;
    m_avatarIcon->update(QImage(), partner ? partner->name : QString());
    m_avatarIcon->setGeometry(m_remoteView->rect());
    m_avatarIcon->show();
}

bool WebRTCOutputViewController::wantsDepthRendering() const
{
    // A missing source counts as off, and a missing accessory list as empty.
    const auto& depth = m_services.depth;
    return isDepthRenderingWanted(depth.isVeyraModeActive && depth.isVeyraModeActive->value(),
        depth.isViewMode3DEnabled && depth.isViewMode3DEnabled->value(),
        depth.veyraDevices ? depth.veyraDevices->value() : std::vector<VeyraDevice> {});
}

void WebRTCOutputViewController::updateRemoteRenderingMode()
{
    const bool depth = wantsDepthRendering();
    const RenderingMode wish = depth ? RenderingMode::depth : RenderingMode::regular;
    // Leaves a pipeline that is already wanted alone, instead of preparing it again at each
    // notification.
    if (m_remoteView->expectedRenderingMode == wish)
        return;
    m_remoteView->expectedRenderingMode = wish;
    // Depth switches on once the 3D display's pipeline is there; regular leaves it.
    if (depth) {
        m_remoteView->prepareDepthPipelineIfNeeded();
    } else {
        m_remoteView->setRenderingMode(RenderingMode::regular);
        m_remoteView->cancelDepthPipeline();
    }
}

void WebRTCOutputViewController::stopRemoteDepthRendering()
{
    // An empty wish also differs from regular, so the view is put back to regular in that case
    // too.
    if (m_remoteView->expectedRenderingMode != RenderingMode::regular) {
        m_remoteView->setRenderingMode(RenderingMode::regular);
        m_remoteView->cancelDepthPipeline();
    }
    // With no wish stored, the next updateRemoteRenderingMode differs from it whatever it decides,
    // and so applies its mode afresh.
    m_remoteView->expectedRenderingMode.reset();
}

} // namespace kalvo
