#pragma once

#include "MentorWindow.h"

#include <QMargins>
#include <QPointF>
#include <QPointer>
#include <QRect>

#include <functional>
#include <optional>

namespace kalvo {

// The companion window as the program shows it: frameless and floating when compact, a normal
// decorated window when expanded. Alerts open on an invisible child window, while the window
// itself takes no mouse or keyboard input.
class CompanionWindow : public MentorWindow {
public:
    explicit CompanionWindow(QWidget* parent = nullptr);
    ~CompanionWindow() override;

    QWidget* alertWindow() override;
    bool ignoresEvents() const override { return m_ignoresEvents; }
    void setIgnoresEvents(bool ignoresEvents) override;
    void applyWindowAttributes(WindowMode mode) override;
    void resizeTo(const QSizeF& size) override;
    void setFrameForNextMode(const QRect& frame) override;
    void setDrawnShape(const std::optional<QRegion>& shape) override;
    // Whether a compositing manager blends the window's transparent pixels with what is behind.
    static bool hasCompositor();

    // The 3D display mode as alerts need it: whether the companion is on the 3D display, and the
    // notch panel's window then (null when there is none).
    struct AlertHosting {
        std::function<bool()> isVeyraModeActive;
        std::function<QWidget*()> notchPanelWindow;
    };
    // Makes every alert presented for a companion window open on its alert window and holds the
    // window's input until the alert ends. Other windows host their own sheets. While the
    // companion is on the 3D display every alert opens on the notch panel (the companion window
    // is hidden then), or on its own window when there is no panel.
    static void installAlertHosting(AlertHosting hosting = {});

    // The compact window's side.
    static constexpr int compactSide = 420;
    // Gives the window its start frame: the remembered origin kept on the visible screen, else
    // centred on the main screen.
    void placeAtStart();
    // The origin remembered from the last run ("CircularWindowLastPosition": window top left in
    // screen pixels); none when nothing usable is stored.
    static std::optional<QPointF> lastPosition();
    static void storeLastPosition(const QPointF& origin);

    // The aspect ratio the window manager keeps while the user resizes; none when free.
    std::optional<QSizeF> contentAspectRatio() const { return m_contentAspectRatio; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Qt rewrites the size hints on every geometry change: the aspect is put back each time.
    void writeAspectHint();
    void flushAspectHint();
    void applyDrawnShape();
    void raisePendingSheet();
    bool isDecorated() const;
    // Puts the window's frame, decoration included, at m_frameToKeep.
    void placeFrame();
    // The window manager's frame around the decorated window, once it has framed it.
    QMargins windowManagerFrame() const;

    static constexpr int decorationCheckMs = 50;
    static constexpr int decorationWaitMs = 2000;

    std::optional<QSizeF> m_contentAspectRatio;
    // The frame the window is given, until the window manager's decoration is known.
    std::optional<QRect> m_frameToKeep;
    QMargins m_placedDecoration;
    // The window manager's decoration the last time the window had one.
    QMargins m_lastDecoration;
    std::optional<QRect> m_frameForNextMode;
    int m_placements = 0;
    bool m_isAspectHintPending = false;
    bool m_hasCompositor = true;
    std::optional<QRegion> m_drawnShape;
    QPointer<QWidget> m_alertWindow;
    bool m_ignoresEvents = false;
};

} // namespace kalvo
