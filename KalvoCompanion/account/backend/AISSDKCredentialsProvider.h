#pragma once

#include "BackendServices.h"

namespace kalvo {

class AISSDKAPIClient;

// The backend clients' view of the identity client: its current access token, and the
// organization and user of that token's claims. Read anew on every call.
class AISSDKCredentialsProvider : public CredentialsProvider {
public:
    explicit AISSDKCredentialsProvider(const AISSDKAPIClient& client);
    std::optional<Credentials> credentials() const override;

private:
    const AISSDKAPIClient& m_client;
};

} // namespace kalvo
