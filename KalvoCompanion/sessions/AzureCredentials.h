#pragma once

#include "platform/core/Json.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace kalvo {

// Connection settings of the cloud language-model deployment (chat completions on Azure).
struct AzureCredentials {
    QUrl apiURL;
    QString apiKey;
    std::optional<QString> apiVersion;
    QString deploymentName;

    bool operator==(const AzureCredentials&) const = default;
};

void to_json(platform::json::Json& j, const AzureCredentials& credentials);
void from_json(const platform::json::Json& j, AzureCredentials& credentials);

} // namespace kalvo
