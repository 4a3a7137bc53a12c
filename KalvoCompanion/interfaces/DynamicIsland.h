#pragma once

#include <QObject>
#include <QWidget>

namespace kalvo {

// The notch panel under the top edge of the main screen while the companion is on the 3D
// display, as the window manager holds it: the window factory builds and shows it on a screen
// with the companion view controller's navigation and buttons controllers.
class DynamicIsland : public QObject {
public:
    using QObject::QObject;
    ~DynamicIsland() override = default;

    virtual QWidget* window() const = 0;
    // Stops following the pointer, the status menu and the companion before the panel closes.
    virtual void cancelSubscriptions() = 0;
};

} // namespace kalvo
