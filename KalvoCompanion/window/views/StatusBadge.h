#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QColor>
#include <QWidget>

namespace kalvo {

class StatusBadgeModel;

// The small presence dot next to a person: 12 points, with an outline (stroke) or a soft dark
// ring (shadow). Redraws whenever its model changes.
class StatusBadge : public QWidget {
    Q_OBJECT
public:
    enum class Style { stroke, shadow };
    using Status = signalling::UserStatus;

    // online green, offline grey, away orange, busy red.
    static QColor color(Status status);

    // The model must outlive the badge.
    explicit StatusBadge(StatusBadgeModel& viewModel, QWidget* parent = nullptr);

    StatusBadgeModel& viewModel() const { return m_viewModel; }
    QSize sizeHint() const override { return { 28, 28 }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusBadgeModel& m_viewModel;
    platform::Subscription m_statusSubscription;
    platform::Subscription m_styleSubscription;
};

// What a presence badge shows; the owner changes it while the badge is on screen.
class StatusBadgeModel {
public:
    StatusBadgeModel(StatusBadge::Status status, StatusBadge::Style style);

    platform::Published<StatusBadge::Status> status;
    platform::Published<StatusBadge::Style> style { StatusBadge::Style::stroke };
};

} // namespace kalvo
