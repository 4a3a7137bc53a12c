#pragma once

#include "AISSDKBackendURLs.h"
#include "platform/core/Json.h"

#include <QString>

#include <optional>
#include <vector>

namespace kalvo {

// The backend URL set of the configuration file; handed out whole, interpreted by nobody here.
struct BackendUrlsModel {
    std::optional<QString> apiURL;
    std::optional<QString> loginURL;
    std::optional<QString> registrationURL;
    std::optional<QString> redirectURL;
    std::optional<QString> changePrivacyURL;
    std::optional<QString> profileURL;
    std::optional<QString> academyURL;
    std::optional<QString> switchGroupsURL;
    std::optional<QString> refreshTokenSecurity;
    std::optional<QString> certificatePinning;
    // The account web application's root (the digital twin's page and the account pages live
    // under it).
    std::optional<QString> webApplicationURL;

    bool operator==(const BackendUrlsModel&) const = default;
};

struct DisclaimerInfoModel {
    std::optional<QString> title;
    std::optional<QString> text;

    bool operator==(const DisclaimerInfoModel&) const = default;
};

struct GAInstallerModel {
    std::optional<QString> installerID;

    bool operator==(const GAInstallerModel&) const = default;
};

struct PitchElementsModel {
    std::optional<bool> editorMode;
    std::optional<GAInstallerModel> googleAnalytics;
    std::optional<QString> vcamURL;
    std::optional<QString> licensesURL;
    std::optional<QString> autoupdateURL;

    bool operator==(const PitchElementsModel&) const = default;
};

// Where analytics events go; both empty (or absent) by default, which sends nothing.
struct AnalyticsServiceModel {
    std::optional<QString> apiKey;
    std::optional<QString> endpoint;

    bool operator==(const AnalyticsServiceModel&) const = default;
};

// The STUN/TURN server of user-to-user calls ("callServers"): its host (port 3478 is fixed) and the
// TURN credential of the "rbuser" account. Absent by default: calls use direct candidates only.
struct CallServersModel {
    std::optional<QString> host;
    std::optional<QString> turnCredential;

    bool operator==(const CallServersModel&) const = default;
};

// One sealed settings record ("SecretValues"): its name and sealed value.
struct SealedRecordModel {
    QString key;
    QString value;

    bool operator==(const SealedRecordModel&) const = default;
};

// The cloud database queried for sealed settings records.
struct CloudKitServiceModel {
    std::optional<QString> container;
    std::optional<QString> environment;
    std::optional<QString> apiToken;
    std::optional<QString> baseURL;

    bool operator==(const CloudKitServiceModel&) const = default;
};

// The sealed connection settings: the key that opens them and where the records come from
// (records given here win over the cloud database). Absent by default: nothing can be opened.
struct SealedSettingsModel {
    std::optional<QString> key;
    std::optional<std::vector<SealedRecordModel>> records;
    std::optional<CloudKitServiceModel> cloudKit;

    bool operator==(const SealedSettingsModel&) const = default;
};

struct IdentityService {
    AISSDKBackendURLs backendURLs;

    bool operator==(const IdentityService&) const = default;
};

// The application's configuration file ("config.rbappcfg"): every member optional, unknown keys
// ignored, a value of another type fails the whole file.
struct ConfigurationModel {
    std::optional<QString> displayName;
    std::optional<BackendUrlsModel> backendURLs;
    std::optional<DisclaimerInfoModel> disclaimer;
    std::optional<PitchElementsModel> pitch;
    std::optional<IdentityService> identityService;
    std::optional<AnalyticsServiceModel> analytics;
    std::optional<SealedSettingsModel> sealedSettings;
    std::optional<CallServersModel> callServers;

    bool operator==(const ConfigurationModel&) const = default;
};

// Decoding throws platform::DecodingError; encoding leaves absent members out.
void from_json(const platform::json::Json& j, BackendUrlsModel& value);
void to_json(platform::json::Json& j, const BackendUrlsModel& value);
void from_json(const platform::json::Json& j, DisclaimerInfoModel& value);
void to_json(platform::json::Json& j, const DisclaimerInfoModel& value);
void from_json(const platform::json::Json& j, GAInstallerModel& value);
void to_json(platform::json::Json& j, const GAInstallerModel& value);
void from_json(const platform::json::Json& j, PitchElementsModel& value);
void to_json(platform::json::Json& j, const PitchElementsModel& value);
void from_json(const platform::json::Json& j, AnalyticsServiceModel& value);
void to_json(platform::json::Json& j, const AnalyticsServiceModel& value);
void from_json(const platform::json::Json& j, CallServersModel& value);
void to_json(platform::json::Json& j, const CallServersModel& value);
void from_json(const platform::json::Json& j, SealedRecordModel& value);
void to_json(platform::json::Json& j, const SealedRecordModel& value);
void from_json(const platform::json::Json& j, CloudKitServiceModel& value);
void to_json(platform::json::Json& j, const CloudKitServiceModel& value);
void from_json(const platform::json::Json& j, SealedSettingsModel& value);
void to_json(platform::json::Json& j, const SealedSettingsModel& value);
void from_json(const platform::json::Json& j, IdentityService& value);
void to_json(platform::json::Json& j, const IdentityService& value);
void from_json(const platform::json::Json& j, ConfigurationModel& value);
void to_json(platform::json::Json& j, const ConfigurationModel& value);

} // namespace kalvo
