#pragma once

#include "CompanionMenuDataProvider.h"
#include "KalvoCompanion/calls/SignallingMessages.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// The state behind the status and profile menu: the signed-in user, the user's presence, what
// the companion window is doing and the 3D display's state. Main thread only.
class CompanionMenuViewModel {
public:
    using Status = signalling::UserStatus;

    struct SignedInUser {
        QString fullName;
        QString email;
    };
    struct Dependencies {
        // The identity client's signed-in user when unset.
        std::function<std::optional<SignedInUser>()> signedInUser;
        // The window manager's state; not followed when null.
        platform::Published<bool>* isVeyraModeActive = nullptr;
        platform::Published<bool>* isVeyraScreenConnected = nullptr;
    };

    CompanionMenuViewModel();
    explicit CompanionMenuViewModel(Dependencies dependencies);
    ~CompanionMenuViewModel();

    platform::Published<QString> name;
    platform::Published<QString> email;
    // Written by the picker; every change is handed to the bound provider.
    platform::Published<Status> status { Status::online };
    platform::Published<bool> isSignOutDisabled { false };
    platform::Published<bool> isVeyraModeActive { false };
    platform::Published<bool> isVeyraScreenConnected { false };
    platform::Published<bool> showStatusPicker { false };
    platform::Published<bool> isStatusPickerDisabled { false };
    platform::Published<std::optional<Status>> hoveredStatus;

    // Follows one provider; a new call drops the previous binding first.
    void bind(std::weak_ptr<CompanionMenuDataProvider> provider);

private:
    template <class T> static void assign(platform::Published<T>& field, T value);

    std::vector<platform::Subscription> cancellables;
    std::vector<platform::Subscription> providerCancellables;
    platform::LifetimeGuard m_lifetime;
};

} // namespace kalvo
