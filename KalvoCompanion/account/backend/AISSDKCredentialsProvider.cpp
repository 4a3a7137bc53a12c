/*
 * Builds backend credentials from what the identity client holds: the access token is copied as it
 * is, while the user and organization ids are read from the JWT through AISSDKUserInfo.
 */
#include "AISSDKCredentialsProvider.h"

#include "KalvoCompanion/account/identity/AISSDKAPIClient.h"
#include "KalvoCompanion/account/identity/AISSDKUserInfo.h"

namespace kalvo {

AISSDKCredentialsProvider::AISSDKCredentialsProvider(const AISSDKAPIClient& client)
    : m_client(client)
{
}

std::optional<CredentialsProvider::Credentials> AISSDKCredentialsProvider::credentials() const
{
    const auto& current = m_client.credentials();
    if (!current)
        return std::nullopt;
    const AISSDKUserInfo user(current->jwt);
    Credentials credentials;
    credentials.accessToken = current->accessToken;
    // An empty id is treated like a missing one, and the field keeps its default.
    if (user.organization && !user.organization->id.isEmpty())
        credentials.organizationId = user.organization->id;
    if (!user.id.isEmpty())
        credentials.userId = user.id;
    return credentials;
}

} // namespace kalvo
