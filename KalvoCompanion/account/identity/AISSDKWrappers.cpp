/*
 * Adapts the identity client and its values to the application's general authentication
 * interfaces. Calls go straight to the wrapped client, and adapt converts each result on its way
 * back, wrapping the user and reducing the error to a general one. The getters build new wrappers
 * on every call and return null when the client has nothing to wrap. The client is held as a plain
 * pointer, so it must outlive its wrapper.
 */
#include "AISSDKWrappers.h"

#include "AISSDKWebLogin.h"
#include "NetworkConfigurationManager.h"

namespace kalvo {

namespace {

// Narrower than QString::trimmed, which would also remove line breaks: " \tAda " gives "Ada",
// while a trailing newline stays. Blank text ends with start equal to end and gives an empty
// string.
QString trimSpacesAndTabs(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

QString AISSDKUserInfoWrapper::fullName() const
{
    // The trim removes the joining space when one name is empty: "" and "Lee" give "Lee", not "
    // Lee".
    return trimSpacesAndTabs(value.firstName + QLatin1Char(' ') + value.lastName);
}

GeneralAuthError AISSDKErrorWrapper::generalAuthError() const
{
    switch (value.kind()) {
    case AISSDKError::Case::unknown:
        return GeneralAuthError::Case::unknown;
    case AISSDKError::Case::cancelled:
        return GeneralAuthError::Case::cancelled;
    default:
        return GeneralAuthError::internalError(value);
    }
}

AISSDKAPIClientWrapper* AISSDKAPIClientWrapper::shared()
{
    // Made on the first call and kept until the process ends. A null result is kept as well, so a
    // configuration that arrives after that call has no effect here.
    static AISSDKAPIClientWrapper* wrapper
        = make(NetworkConfigurationManager::shared(), AISSDKAPIClient::shared()).release();
    return wrapper;
}

std::unique_ptr<AISSDKAPIClientWrapper> AISSDKAPIClientWrapper::make(
    const NetworkConfigurationManager& manager, AISSDKAPIClient& client)
{
    if (!manager.config || !manager.config->identityService)
        return nullptr;
    auto configuration = AISSDKAPIClientConfiguration::make(manager.config->identityService->backendURLs);
    if (!configuration)
        return nullptr;
    // The client is touched only after both checks have passed, so a null result leaves its
    // configuration as it was.
    client.configure(std::move(configuration));
    return std::make_unique<AISSDKAPIClientWrapper>(&client);
}

std::shared_ptr<AISSDKUserInfoWrapper> AISSDKAPIClientWrapper::userInfo() const
{
    if (!value->credentials())
        return nullptr;
    return std::make_shared<AISSDKUserInfoWrapper>(AISSDKUserInfo(value->credentials()->jwt));
}

AISSDKAPIClient::Completion AISSDKAPIClientWrapper::adapt(GeneralCompletion completion)
{
    return [completion = std::move(completion)](std::optional<AISSDKUserInfo> user, std::optional<AISSDKError> error) {
        // An empty completion is accepted, so callers that don't need the outcome can pass none.
        if (!completion)
            return;
        std::shared_ptr<GeneralAuth::UserInfo> wrappedUser;
        if (user)
            wrappedUser = std::make_shared<AISSDKUserInfoWrapper>(std::move(*user));
        std::optional<GeneralAuthError> wrappedError;
        if (error)
            wrappedError = AISSDKErrorWrapper(std::move(*error)).generalAuthError();
        completion(std::move(wrappedUser), std::move(wrappedError));
    };
}

bool AISSDKAPIClientWrapper::isAuthorized() const
{
    return value->state() == AISSDKAPIClient::State::authorized;
}

std::shared_ptr<GeneralAuth::APIClientConfiguration> AISSDKAPIClientWrapper::clientConfiguration() const
{
    if (!value->configuration())
        return nullptr;
    return std::make_shared<AISSDKAPIClientConfigurationWrapper>(value->configuration());
}

std::shared_ptr<GeneralAuth::CallbackEndpoint> AISSDKAPIClientWrapper::userProfileEndpoint() const
{
    const auto& configuration = value->configuration();
    if (!configuration || !configuration->userProfileEndpoint)
        return nullptr;
    return std::make_shared<AISSDKUserProfileCallbackEndpointWrapper>(configuration->userProfileEndpoint);
}

GeneralAuth::WebViewController* AISSDKAPIClientWrapper::login(
    std::function<void()> dismissHandler, GeneralCompletion completion)
{
    // Stays null for an unconfigured client, which is still asked to log in and has to deal with
    // the missing endpoint itself.
    std::shared_ptr<const AISSDKCallbackEndpoint> endpoint;
    if (value->configuration())
        endpoint = value->configuration()->loginCallbackEndpoint;
    return value->_loginController(std::move(endpoint), std::move(dismissHandler), adapt(std::move(completion)));
}

void AISSDKAPIClientWrapper::refreshSession(GeneralCompletion completion)
{
    value->refreshSession(adapt(std::move(completion)));
}

void AISSDKAPIClientWrapper::signOut(GeneralCompletion completion)
{
    value->signOut(adapt(std::move(completion)));
}

void AISSDKAPIClientWrapper::clearWebsiteData()
{
    // The loaded check must come first: webLoginProvider() would otherwise install the default
    // provider just to clear data that no login has created.
    if (isWebLoginLoaded() && webLoginProvider().clearWebsiteData)
        webLoginProvider().clearWebsiteData();
}

} // namespace kalvo
