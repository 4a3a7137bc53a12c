/*
 * Checks how configuration JSON is decoded and which values come out when it is missing, wrong or
 * incomplete. The model tests work on JSON in memory; the ConfigurationFile tests write it to a
 * temporary file and load it through NetworkConfigurationManager. The rest covers the built-in
 * resource, the environment override and the web application root derived from a configuration.
 */
#include "KalvoCompanion/account/identity/ConfigurationModel.h"
#include "KalvoCompanion/account/identity/EnvironmentConfiguration.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "testing/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace kalvo;
using platform::json::Json;

namespace {

class ConfigurationFile : public testing_support::TempDirTest {
protected:
    // Writes the text to the same file on each call and returns a manager that has already read
    // it, so loading again does not change earlier managers.
    NetworkConfigurationManager load(const QByteArray& contents)
    {
        QFile file(path("config.rbappcfg"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        return NetworkConfigurationManager(file.fileName());
    }
};

// One member without the enclosing braces, so a test can place it in an object of its own. It
// carries the four values that make the identity service decode.
constexpr const char* identity
    = R"("identityService":{"backendURLs":{"authEndpoint":"https://id.example","client_id":"c","redirect_uri":"https://app/cb","scope":"openid"}})";

} // namespace

TEST(ConfigurationModel, DecodingRules)
{
    struct Case {
        std::string json;
        bool decodes;
    };
    // Unknown keys and null optional values are accepted, a present value of the wrong type is
    // not: "true" in quotes is no boolean, 5 no string and [] no object. identityService may be
    // absent, but once present it needs its backendURLs, and these need a scope as well.
    const Case cases[] = {
        { "{}", true },
        { R"({"pitch":{"editorMode":null},"displayName":null})", true },
        { R"({"pitch":{"editorMode":"true"}})", false },
        { R"({"pitch":{"googleAnalytics":{"installerID":5}}})", false },
        { R"({"backendURLs":[]})", false },
        { std::string("{") + identity + "}", true },
        { R"({"identityService":{"backendURLs":{"authEndpoint":"a","client_id":"c","redirect_uri":"r"}}})", false },
        { R"({"identityService":{}})", false },
        { R"({"unknown":1,"pitch":{"other":[1]},"disclaimer":{"title":"t","more":true}})", true },
    };
    for (const auto& c : cases) {
        if (c.decodes)
            EXPECT_NO_THROW(platform::json::decode<ConfigurationModel>(Json::parse(c.json))) << c.json;
        else
            EXPECT_THROW(platform::json::decode<ConfigurationModel>(Json::parse(c.json)), platform::DecodingError)
                << c.json;
    }
    // Decoding an empty object must give the same model as default construction, so no field gets
    // a value just from being decoded.
    EXPECT_EQ(platform::json::decode<ConfigurationModel>(Json::object()), ConfigurationModel {});
}

TEST(ConfigurationModel, EncodingLeavesEmptyValuesOut)
{
    BackendUrlsModel urls;
    urls.apiURL = "https://api.example/";
    // The text is compared exactly, so an unset field written as null or as an empty string would
    // show up here.
    EXPECT_EQ(Json(urls).dump(), R"({"apiURL":"https://api.example/"})");

    const auto dictionary = NetworkConfigurationManager::backendURLsDictionary(urls);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->keys(), QStringList { "apiURL" });
    EXPECT_EQ(dictionary->value("apiURL").toString(), "https://api.example/");
}

TEST_F(ConfigurationFile, FallbacksWithoutAConfiguration)
{
    // Two ways to fail: text that is no JSON, and valid JSON whose editorMode is a string. The
    // second shows that one bad field drops the whole configuration.
    for (const QByteArray& contents : { QByteArray("not json"), QByteArray(R"({"pitch":{"editorMode":"yes"}})") }) {
        const auto manager = load(contents);
        EXPECT_FALSE(manager.config);
    }
    const NetworkConfigurationManager missing(path("absent.rbappcfg"));
    EXPECT_FALSE(missing.config);
    EXPECT_FALSE(missing.configurationDisplayName());
    EXPECT_FALSE(missing.isEditorModeEnabled());
    EXPECT_FALSE(missing.installerID());
    EXPECT_FALSE(missing.backendURLs());
    EXPECT_FALSE(missing.autoupdateURL());
    // These two URLs fall back to the home page, while autoupdateURL gives nothing.
    EXPECT_EQ(missing.vcamURL(), NetworkConfigurationManager::makerHomePageURL());
    EXPECT_EQ(missing.licensesURL(), NetworkConfigurationManager::makerHomePageURL());

    const auto noPitch = load(R"({"displayName":"Test"})");
    ASSERT_TRUE(noPitch.config);
    EXPECT_EQ(noPitch.configurationDisplayName(), "Test");
    EXPECT_FALSE(noPitch.isEditorModeEnabled());
    EXPECT_EQ(noPitch.vcamURL(), NetworkConfigurationManager::makerHomePageURL());
    EXPECT_FALSE(noPitch.autoupdateURL());
}

TEST_F(ConfigurationFile, PitchValues)
{
    // The space in the host of vcamURL makes it an invalid URL, and the null loginURL must be left
    // out of the dictionary.
    auto manager = load(R"({"pitch":{"editorMode":true,"googleAnalytics":{"installerID":"i-1"},"vcamURL":"https://a b",
                           "licensesURL":"https://l.example/","autoupdateURL":"https://u.example/feed.xml"},
                           "backendURLs":{"apiURL":"https://api/","loginURL":null}})");
    ASSERT_TRUE(manager.config);
    EXPECT_TRUE(manager.isEditorModeEnabled());
    EXPECT_EQ(manager.installerID(), "i-1");
    EXPECT_FALSE(manager.vcamURL()); // present but no URL: nothing, not the fallback
    EXPECT_EQ(manager.licensesURL(), QUrl("https://l.example/"));
    EXPECT_EQ(manager.autoupdateURL(), QUrl("https://u.example/feed.xml"));
    EXPECT_EQ(manager.backendURLs()->keys(), QStringList { "apiURL" });

    // Values follow a replaced model.
    manager.config = ConfigurationModel {};
    EXPECT_FALSE(manager.isEditorModeEnabled());
    EXPECT_EQ(manager.vcamURL(), NetworkConfigurationManager::makerHomePageURL());
}

TEST(NetworkConfigurationManager, BuiltInResourceAndOverride)
{
    const NetworkConfigurationManager builtIn(QStringLiteral(":/config.rbappcfg"));
    ASSERT_TRUE(builtIn.config);
    ASSERT_TRUE(builtIn.config->identityService);
    EXPECT_TRUE(builtIn.config->identityService->backendURLs.authEndpoint.startsWith("https://"));
    EXPECT_FALSE(builtIn.isEditorModeEnabled());

    qputenv("KALVO_CONFIG", "/somewhere/else.rbappcfg");
    EXPECT_EQ(NetworkConfigurationManager::configurationFileURL(), "/somewhere/else.rbappcfg");
    // The variable is process-wide; left set, it would redirect later lookups of the path in this
    // run.
    qunsetenv("KALVO_CONFIG");
    EXPECT_EQ(NetworkConfigurationManager::configurationFileURL(), ":/config.rbappcfg");

    EXPECT_EQ(&NetworkConfigurationManager::shared(), &NetworkConfigurationManager::sharedManager());
}

// The account web application's pages (the digital twin's, the account's) are opened on the host
// the configuration file names: a local service serves them; the built-in file names the product's.
TEST_F(ConfigurationFile, TheWebApplicationRootComesFromTheConfiguration)
{
    // An http or https root is kept and gets a final slash if it lacks one: /app becomes /app/.
    // Another scheme, a query or a user name makes the value unusable and gives the default root,
    // as a missing value does.
    const struct {
        const char* file;
        const char* root;
    } cases[] = {
        { R"({"backendURLs":{"webApplicationURL":"http://127.0.0.1:8080/"}})", "http://127.0.0.1:8080/" },
        { R"({"backendURLs":{"webApplicationURL":"https://web.example/app"}})", "https://web.example/app/" },
        { R"({"backendURLs":{"apiURL":"https://api.example/"}})", "https://app.kalvo.ai/" },
        { R"({"displayName":"x"})", "https://app.kalvo.ai/" },
        { R"({"backendURLs":{"webApplicationURL":""}})", "https://app.kalvo.ai/" },
        { R"({"backendURLs":{"webApplicationURL":"ftp://web.example/"}})", "https://app.kalvo.ai/" },
        { R"({"backendURLs":{"webApplicationURL":"file:///etc/"}})", "https://app.kalvo.ai/" },
        { R"({"backendURLs":{"webApplicationURL":"https://web.example/?next="}})", "https://app.kalvo.ai/" },
        { R"({"backendURLs":{"webApplicationURL":"https://user:pw@web.example/"}})", "https://app.kalvo.ai/" },
        { R"({"backendURLs":{"webApplicationURL":"not a url"}})", "https://app.kalvo.ai/" },
    };
    for (const auto& row : cases)
        EXPECT_EQ(EnvironmentConfiguration::webApplicationRoot(load(row.file)), row.root) << row.file;

    const NetworkConfigurationManager builtIn(QStringLiteral(":/config.rbappcfg"));
    ASSERT_TRUE(builtIn.config);
    EXPECT_EQ(EnvironmentConfiguration::webApplicationRoot(builtIn), "https://app.kalvo.ai/");

    // The root ends with a slash, so the page name is appended directly. Taking the root from the
    // code instead of a fixed text keeps the check valid under another configuration.
    const QString root = EnvironmentConfiguration::webApplicationRoot();
    EXPECT_EQ(EnvironmentConfiguration::accountPageURL(), QUrl(root + "account"));
}
