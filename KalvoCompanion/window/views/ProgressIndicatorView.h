#pragma once

#include "ProgressIndicatorStyle.h"
#include "platform/core/Published.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace kalvo {

class SpinnerView;

// The overlay over the avatar while a companion is downloaded and prepared: a dimmed layer, an
// optional faded icon, a gauge (a spinner while no fraction is known) and a fixed caption.
class ProgressIndicatorView : public QWidget {
    Q_OBJECT
public:
    using Mode = ProgressIndicatorMode;

    class Model {
    public:
        Model(Mode mode, std::optional<double> progress, std::optional<QString> mentorName);
        platform::Published<Mode> mode;
        platform::Published<std::optional<double>> progress;
        // Kept for the owner; not drawn.
        platform::Published<std::optional<QString>> mentorName;
        platform::Published<std::optional<QImage>> icon;
    };

    static QString caption();

    // The model must outlive the view.
    explicit ProgressIndicatorView(Model& model, QWidget* parent = nullptr);

    Model& model() const { return m_model; }
    bool isShowingSpinner() const;
    // The gauge's drawing rectangle (the ellipse before padding).
    QRectF gaugeRect() const;
    QRectF captionRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void modelDidChange();
    void placeSpinner();

    Model& m_model;
    QPointer<SpinnerView> m_spinner;
    // The fraction as drawn, easing towards the model's over 0.1 s.
    double m_shownFraction = 0;
    std::vector<platform::Subscription> m_subscriptions;
};

// Hosts the overlay for the companion window's controller.
class ProgressIndicatorViewController {
public:
    ProgressIndicatorViewController(ProgressIndicatorMode mode, std::optional<QString> mentorName);
    ProgressIndicatorView::Model& model() { return m_model; }
    // Made on first use; owned by its parent once attached.
    ProgressIndicatorView* view();

private:
    ProgressIndicatorView::Model m_model;
    QPointer<ProgressIndicatorView> m_view;
};

} // namespace kalvo
