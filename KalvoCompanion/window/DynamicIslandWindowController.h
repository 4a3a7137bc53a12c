#pragma once

#include <QObject>
#include <QWidget>

namespace kalvo {

class DynamicIslandViewModel {
public:
    virtual ~DynamicIslandViewModel() = default;
    // Cancels and empties the view model's subscriptions.
    virtual void cancelSubscriptions() = 0;
};

// The notch panel shown under the menu bar of the main display while the companion is on the
// 3D display. Built and shown by the window factory on a given screen with the companion
// view controller's navigation and buttons controllers. It posts "DynamicIslandDidStartHovering"
// and "DynamicIslandDidEndHovering" on the default notification centre.
class DynamicIslandWindowController : public QObject {
public:
    static constexpr const char* didStartHoveringNotification = "DynamicIslandDidStartHovering";
    static constexpr const char* didEndHoveringNotification = "DynamicIslandDidEndHovering";

    using QObject::QObject;
    ~DynamicIslandWindowController() override = default;

    virtual QWidget* window() const = 0;
    virtual DynamicIslandViewModel* vm() const = 0;
};

} // namespace kalvo
