#pragma once

#include "platform/core/UserDefaults.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace kalvo {

// Modal responses: the n-th button (from 0) answers alertFirstButtonReturn + n; an alert the
// user suppressed answers alertSuppressedResponse without being shown.
inline constexpr int alertFirstButtonReturn = 1000;
inline constexpr int alertSecondButtonReturn = 1001;
inline constexpr int alertSuppressedResponse = 999;

inline const char* const kAlertSuppressionKey = "AlertSuppressionKey.mentorReplacement";

// What an alert shows; presented by Alert::present.
class Alert {
public:
    enum class Style { warning, informational, critical };

    QString messageText;
    QString informativeText;
    QStringList buttons;
    // The last button destroys something (drawn accordingly).
    bool hasDestructiveAction = false;
    bool showsSuppressionButton = false;
    Style alertStyle = Style::warning;

    // Where a sheet for `window` goes: the companion window shows it on an invisible child and
    // ignores events meanwhile (`onEnd` restores it); the notch panel takes it in 3D mode.
    struct SheetHost {
        QWidget* host = nullptr;
        std::function<void()> onEnd;
    };
    using SheetHostResolver = std::function<SheetHost(QWidget* window)>;
    // Installed by the window manager; without one the given window hosts the sheet.
    static void setSheetHostResolver(SheetHostResolver resolver);

    // Unless forced, a suppressed alert is not shown and `completion` gets 999. Without a window
    // it runs modally; with one it opens as a window-modal sheet and returns at once.
    void present(QWidget* window, bool force, std::function<void(int)> completion,
        platform::UserDefaults& userDefaults = platform::UserDefaults::standard()) const;
};

} // namespace kalvo
