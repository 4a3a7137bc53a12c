#include "AISSDKWrappers.h"

#include "NetworkConfigurationManager.h"

namespace kalvo {

namespace {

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

} // namespace kalvo
