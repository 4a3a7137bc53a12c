/*
 * Holds the published fields that the profile menu shows and keeps them current. The constructor
 * fills in the user and follows two flags from its dependencies; bind() then links the model to a
 * provider, taking activity and status from it and passing the model's own status back. Callbacks
 * that touch the model first check a lifetime token, which the destructor expires.
 */
#include "CompanionMenuViewModel.h"

#include "KalvoCompanion/account/identity/AISSDKWrappers.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"

namespace kalvo {

namespace {

std::optional<CompanionMenuViewModel::SignedInUser> identityUser()
{
    auto* client = AISSDKAPIClientWrapper::shared();
    if (!client)
        return std::nullopt;
    const auto user = client->userInfo();
    if (!user)
        return std::nullopt;
    return CompanionMenuViewModel::SignedInUser { user->fullName(), user->email() };
}

} // namespace

CompanionMenuViewModel::CompanionMenuViewModel()
    : CompanionMenuViewModel(Dependencies {})
{
}

CompanionMenuViewModel::CompanionMenuViewModel(Dependencies dependencies)
{
    // A supplied function has the last word, even when it finds no user; the identity client is
    // asked only without one.
    const auto user = dependencies.signedInUser ? dependencies.signedInUser() : identityUser();
    if (user) {
        name.set(user->fullName);
        email.set(user->email);
    }
    // Both values are known at once, so the two follow their publishers independently.
    auto alive = m_lifetime.token();
    if (auto* modeActive = dependencies.isVeyraModeActive)
        cancellables.push_back(modeActive->subscribe(
            [this, alive](bool value) {
                if (!alive.expired())
                    assign(isVeyraModeActive, value);
            },
            platform::Delivery::immediate));
    if (auto* screenConnected = dependencies.isVeyraScreenConnected)
        cancellables.push_back(screenConnected->subscribe(
            [this, alive](bool value) {
                if (!alive.expired())
                    assign(isVeyraScreenConnected, value);
            },
            platform::Delivery::immediate));
}

CompanionMenuViewModel::~CompanionMenuViewModel()
{
    m_lifetime.reset();
}

template <class T> void CompanionMenuViewModel::assign(platform::Published<T>& field, T value)
{
    // An equal value is not set again, so subscribers are spared a redraw.
    if (!(field.value() == value))
        field.set(std::move(value));
}

void CompanionMenuViewModel::bind(std::weak_ptr<CompanionMenuDataProvider> weakProvider)
{
    // Binding again first drops the links to the previous provider; if the new one is already
    // gone, the model stays unbound.
    providerCancellables.clear();
    auto provider = weakProvider.lock();
    if (!provider)
        return;
    auto alive = m_lifetime.token();

    // Empty at first, so the first activity always passes; after that a repeated one is ignored.
    auto lastActivity = std::make_shared<std::optional<MentorViewController::Activity>>();
    providerCancellables.push_back(
        provider->subscribeActivity([this, alive, lastActivity](MentorViewController::Activity activity) {
            if (alive.expired() || *lastActivity == activity)
                return;
            *lastActivity = activity;
            const bool idle = activity == MentorViewController::Activity::idle;
            assign(isSignOutDisabled, !idle);
            // Idle while offline leaves sign-out enabled but the picker disabled; talkingToMentor
            // disables both.
            assign(isStatusPickerDisabled, !idle || status.value() == Status::offline);
        }));

    providerCancellables.push_back(provider->userStatusHandler().statusPublisher().subscribe(
        [this, alive](Status value) {
            if (!alive.expired())
                status.set(value);
        },
        platform::Delivery::immediate, platform::Dedupe::yes));

    // Linked after the handler's status, so that a value delivered on subscribing reaches the
    // model first; the other way round, the model's initial status could overwrite the handler's.
    providerCancellables.push_back(status.subscribe(
        [weakProvider](Status value) {
            if (auto bound = weakProvider.lock())
                bound->updateStatus(value);
        },
        platform::Delivery::immediate, platform::Dedupe::yes));
}

} // namespace kalvo
