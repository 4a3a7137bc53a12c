/*
 * Builds alerts from (action, title) pairs and turns the numeric response back into an action. The
 * link between the two is position alone, so make and action must get the same buttons in the same
 * order.
 */
#include "InformativeAlert.h"

namespace kalvo {

Alert InformativeAlert::make(
    const QString& messageText, const QString& informativeText, const std::vector<Button>& buttons, Alert::Style style)
{
    Alert alert;
    alert.messageText = messageText;
    alert.informativeText = informativeText;
    alert.alertStyle = style;
    for (const auto& [action, title] : buttons)
        alert.buttons.append(title);
    return alert;
}

std::optional<InformativeAlert::Action> InformativeAlert::action(const std::vector<Button>& buttons, int response)
{
    // A response of alertFirstButtonReturn + 1 gives index 1, the second button.
    const int index = response - alertFirstButtonReturn;
    if (index < 0 || size_t(index) >= buttons.size())
        return std::nullopt;
    return buttons[size_t(index)].first;
}

void InformativeAlert::present(const QString& messageText, const QString& informativeText,
    const std::vector<Button>& buttons, QWidget* window, std::function<void(std::optional<Action>)> completion,
    Alert::Style style)
{
    // The buttons are captured by value, so the callback does not depend on the caller's vector.
    make(messageText, informativeText, buttons, style).present(window, true, [buttons, completion](int response) {
        if (completion)
            completion(action(buttons, response));
    });
}

} // namespace kalvo
