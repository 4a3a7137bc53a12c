#pragma once

#include "AISSDKBackendURLs.h"
#include "platform/core/Json.h"

#include <QString>

#include <optional>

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
void from_json(const platform::json::Json& j, IdentityService& value);
void to_json(platform::json::Json& j, const IdentityService& value);
void from_json(const platform::json::Json& j, ConfigurationModel& value);
void to_json(platform::json::Json& j, const ConfigurationModel& value);

} // namespace kalvo
