#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace kalvo {

// An indeterminate spinning progress indicator drawn as rotating spokes.
class SpinnerIndicator : public QWidget {
    Q_OBJECT
public:
    enum class ControlSize { small, regular };
    // Light draws dark spokes, dark draws light spokes, none follows the window's palette.
    enum class Appearance { light, dark };

    explicit SpinnerIndicator(ControlSize size = ControlSize::regular, QWidget* parent = nullptr);

    ControlSize controlSize() const { return m_controlSize; }
    const std::optional<Appearance>& appearance() const { return m_appearance; }
    void setAppearance(const std::optional<Appearance>& appearance);
    bool isDisplayedWhenStopped() const { return m_isDisplayedWhenStopped; }
    void setDisplayedWhenStopped(bool displayed);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }
    // The spoke colour in effect.
    QColor spokeColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshVisibility();

    ControlSize m_controlSize;
    std::optional<Appearance> m_appearance;
    bool m_isDisplayedWhenStopped = true;
    QTimer m_timer;
    int m_phase = 0;
};

} // namespace kalvo
