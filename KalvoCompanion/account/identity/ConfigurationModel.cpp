/*
 * Converts the configuration models to and from JSON through the from_json and to_json pairs that
 * the JSON library finds by argument type. Decoding starts at ConfigurationModel and descends:
 * each nested optional or required call runs the decoder of the member's type, and encoding
 * follows the same tree. Most fields are optional; sealed records and the identity service insist
 * on theirs. Each key is spelled out on both sides, apart from the backend URLs, which share one
 * table, so renaming a key on one side only would stop written data from being read back.
 */
#include "ConfigurationModel.h"

namespace kalvo {

using platform::json::Json;
using platform::json::optional;
using platform::json::putOptional;
using platform::json::required;

namespace {
// Paired by position with backendFields: entry 3, "redirectURL", belongs to &m.redirectURL. A key
// inserted or moved here without the same change there would silently store addresses under the
// wrong names.
constexpr const char* backendKeys[] = { "apiURL", "loginURL", "registrationURL", "redirectURL", "changePrivacyURL",
    "profileURL", "academyURL", "switchGroupsURL", "refreshTokenSecurity", "certificatePinning", "webApplicationURL" };

// Pointers to the members in the order of backendKeys, so reading and writing share one loop. The
// array's type is deduced from its elements, so all of these members must have the same type; a
// field of another type needs its own line in both functions.
template <class Model> auto backendFields(Model& m)
{
    return std::array { &m.apiURL, &m.loginURL, &m.registrationURL, &m.redirectURL, &m.changePrivacyURL, &m.profileURL,
        &m.academyURL, &m.switchGroupsURL, &m.refreshTokenSecurity, &m.certificatePinning, &m.webApplicationURL };
}

// The decoders below throw typeMismatch for a non-object through optional()/required().
} // namespace

void from_json(const Json& j, BackendUrlsModel& value)
{
    auto fields = backendFields(value);
    // The bound comes from the field list, so backendKeys must have at least as many entries.
    // Every field is assigned, which replaces whatever the target held before.
    for (size_t i = 0; i < fields.size(); ++i)
        *fields[i] = optional<QString>(j, backendKeys[i]);
}

void to_json(Json& j, const BackendUrlsModel& value)
{
    // A fresh Json value is null, not an object. Starting from an empty object makes a model with
    // no fields set come out as {}, which the decoder accepts, and discards anything j held.
    j = Json::object();
    // The cast only lets both directions use the same pointer type; the loop reads through the
    // pointers and changes nothing.
    auto fields = backendFields(const_cast<BackendUrlsModel&>(value));
    for (size_t i = 0; i < fields.size(); ++i)
        putOptional(j, backendKeys[i], *fields[i]);
}

void from_json(const Json& j, DisclaimerInfoModel& value)
{
    value.title = optional<QString>(j, "title");
    value.text = optional<QString>(j, "text");
}

void to_json(Json& j, const DisclaimerInfoModel& value)
{
    j = Json::object();
    putOptional(j, "title", value.title);
    putOptional(j, "text", value.text);
}

void from_json(const Json& j, GAInstallerModel& value)
{
    value.installerID = optional<QString>(j, "installerID");
}

void to_json(Json& j, const GAInstallerModel& value)
{
    j = Json::object();
    putOptional(j, "installerID", value.installerID);
}

void from_json(const Json& j, PitchElementsModel& value)
{
    value.editorMode = optional<bool>(j, "editorMode");
    // Descends into the GAInstallerModel decoder above, so a value that is present but not an
    // object is a type error, not an unset field.
    value.googleAnalytics = optional<GAInstallerModel>(j, "googleAnalytics");
    value.vcamURL = optional<QString>(j, "vcamURL");
    value.licensesURL = optional<QString>(j, "licensesURL");
    value.autoupdateURL = optional<QString>(j, "autoupdateURL");
}

void to_json(Json& j, const PitchElementsModel& value)
{
    j = Json::object();
    putOptional(j, "editorMode", value.editorMode);
    putOptional(j, "googleAnalytics", value.googleAnalytics);
    putOptional(j, "vcamURL", value.vcamURL);
    putOptional(j, "licensesURL", value.licensesURL);
    putOptional(j, "autoupdateURL", value.autoupdateURL);
}

void from_json(const Json& j, AnalyticsServiceModel& value)
{
    value.apiKey = optional<QString>(j, "apiKey");
    value.endpoint = optional<QString>(j, "endpoint");
}

void to_json(Json& j, const AnalyticsServiceModel& value)
{
    j = Json::object();
    putOptional(j, "apiKey", value.apiKey);
    putOptional(j, "endpoint", value.endpoint);
}

void from_json(const Json& j, CallServersModel& value)
{
    value.host = optional<QString>(j, "host");
    value.turnCredential = optional<QString>(j, "turnCredential");
}

void to_json(Json& j, const CallServersModel& value)
{
    j = Json::object();
    putOptional(j, "host", value.host);
    putOptional(j, "turnCredential", value.turnCredential);
}

// Unlike the other small models, a record needs both parts, since a value without its key, or a
// key without its value, is of no use.
void from_json(const Json& j, SealedRecordModel& value)
{
    value.key = required<QString>(j, "key");
    value.value = required<QString>(j, "value");
}

void to_json(Json& j, const SealedRecordModel& value)
{
    // The library turns a braced list of pairs that each begin with a text into an object: key "a"
    // and value "b" give {"key":"a","value":"b"}. Both members are plain strings, so both keys are
    // written even when empty.
    j = Json { { "key", value.key }, { "value", value.value } };
}

void from_json(const Json& j, CloudKitServiceModel& value)
{
    value.container = optional<QString>(j, "container");
    value.environment = optional<QString>(j, "environment");
    value.apiToken = optional<QString>(j, "apiToken");
    value.baseURL = optional<QString>(j, "baseURL");
}

void to_json(Json& j, const CloudKitServiceModel& value)
{
    j = Json::object();
    putOptional(j, "container", value.container);
    putOptional(j, "environment", value.environment);
    putOptional(j, "apiToken", value.apiToken);
    putOptional(j, "baseURL", value.baseURL);
}

void from_json(const Json& j, SealedSettingsModel& value)
{
    value.key = optional<QString>(j, "key");
    // Each array element goes through the SealedRecordModel decoder, so the list itself may be
    // absent but its entries may not be incomplete.
    value.records = optional<std::vector<SealedRecordModel>>(j, "records");
    value.cloudKit = optional<CloudKitServiceModel>(j, "cloudKit");
}

void to_json(Json& j, const SealedSettingsModel& value)
{
    j = Json::object();
    putOptional(j, "key", value.key);
    putOptional(j, "records", value.records);
    putOptional(j, "cloudKit", value.cloudKit);
}

void from_json(const Json& j, IdentityService& value)
{
    // Required because AISSDKAPIClientWrapper::make uses the URLs of any identity service it finds
    // without asking whether they are there.
    value.backendURLs = required<AISSDKBackendURLs>(j, "backendURLs");
}

void to_json(Json& j, const IdentityService& value)
{
    // The outer braces hold a single pair, which makes this an object with one key. With the inner
    // braces removed it would become an array of two elements.
    j = Json { { "backendURLs", value.backendURLs } };
}

// Every section is optional, so a configuration may carry only some of them. Code that uses a
// section has to check it first, as AISSDKAPIClientWrapper::make does for identityService.
void from_json(const Json& j, ConfigurationModel& value)
{
    value.displayName = optional<QString>(j, "displayName");
    value.backendURLs = optional<BackendUrlsModel>(j, "backendURLs");
    value.disclaimer = optional<DisclaimerInfoModel>(j, "disclaimer");
    value.pitch = optional<PitchElementsModel>(j, "pitch");
    value.identityService = optional<IdentityService>(j, "identityService");
    value.analytics = optional<AnalyticsServiceModel>(j, "analytics");
    value.sealedSettings = optional<SealedSettingsModel>(j, "sealedSettings");
    value.callServers = optional<CallServersModel>(j, "callServers");
}

// A section added to the model needs a line here and one in the decoder above, under the same key,
// or it is lost when a configuration is written and read again.
void to_json(Json& j, const ConfigurationModel& value)
{
    j = Json::object();
    putOptional(j, "displayName", value.displayName);
    putOptional(j, "backendURLs", value.backendURLs);
    putOptional(j, "disclaimer", value.disclaimer);
    putOptional(j, "pitch", value.pitch);
    putOptional(j, "identityService", value.identityService);
    putOptional(j, "analytics", value.analytics);
    putOptional(j, "sealedSettings", value.sealedSettings);
    putOptional(j, "callServers", value.callServers);
}

} // namespace kalvo
