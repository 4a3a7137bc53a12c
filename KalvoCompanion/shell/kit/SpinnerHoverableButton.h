#pragma once

#include "HoverableButton.h"
#include "SpinnerIndicator.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace kalvo {

// Wraps a symbol button (40 x 40) and, while an operation runs, disables it, shows a circle in
// place of its symbol and spins a small indicator on top.
class SpinnerHoverableButton : public QWidget {
    Q_OBJECT
public:
    explicit SpinnerHoverableButton(HoverableButton* button, QWidget* parent = nullptr);

    HoverableButton* button() const { return m_button; }
    SpinnerIndicator* spinner() const { return m_spinner; }
    bool isSpinning() const { return m_isSpinning; }

    void startSpinning();
    void stopSpinning();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupLayout();
    void centre(QWidget* view);

    QPointer<HoverableButton> m_button;
    SpinnerIndicator* m_spinner;
    bool m_isSpinning = false;
    std::optional<SymbolButtonImage> m_buttonImage;
    bool m_buttonIsEnabled;
};

} // namespace kalvo
