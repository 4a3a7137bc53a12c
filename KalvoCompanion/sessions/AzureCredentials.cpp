/*
 * Maps the connection settings to and from a JSON object with snake_case keys; CloudKitManager
 * decodes its decrypted plaintext through from_json().
 */
#include "AzureCredentials.h"

namespace kalvo {

void to_json(platform::json::Json& j, const AzureCredentials& credentials)
{
    j = platform::json::Json::object();
    j["api_url"] = credentials.apiURL;
    j["api_key"] = credentials.apiKey;
    platform::json::putOptional(j, "api_version", credentials.apiVersion);
    j["deployment_name"] = credentials.deploymentName;
}

void from_json(const platform::json::Json& j, AzureCredentials& credentials)
{
    credentials.apiURL = platform::json::required<QUrl>(j, "api_url");
    credentials.apiKey = platform::json::required<QString>(j, "api_key");
    // The version may be missing and then stays empty; the other three members are required.
    credentials.apiVersion = platform::json::optional<QString>(j, "api_version");
    credentials.deploymentName = platform::json::required<QString>(j, "deployment_name");
}

} // namespace kalvo
