#pragma once

#include "Alert.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kalvo {

// Alerts whose buttons carry a meaning: each button is an (action, title) pair, and the answer
// comes back as the action of the button the user chose. The companion window's error alerts
// are built this way.
class InformativeAlert {
public:
    enum class Action { cancel, perform };
    using Button = std::pair<Action, QString>;

    // An alert with the buttons in the given order.
    static Alert make(const QString& messageText, const QString& informativeText, const std::vector<Button>& buttons,
        Alert::Style style = Alert::Style::warning);
    // The action of the button a modal response names; none for a response of no button (a
    // suppressed alert's 999).
    static std::optional<Action> action(const std::vector<Button>& buttons, int response);
    // Presents the alert (forced: always shown) and reports the chosen action; an alert closed
    // without a button counts as its first button, as Alert does.
    static void present(const QString& messageText, const QString& informativeText, const std::vector<Button>& buttons,
        QWidget* window, std::function<void(std::optional<Action>)> completion,
        Alert::Style style = Alert::Style::warning);
};

} // namespace kalvo
