/*
 * Runs the URL checker against local server processes and compares the reported bit mask and the
 * number of requests the servers saw. In the expected masks, 2 goes with an https answer whose
 * certificate was accepted and 1 with its absence, while 8 goes with a framing header and 4 with
 * none seen. The suite first creates its certificates in a temporary folder; the tests then start
 * servers with them and pass addresses through check(), which waits for the report. Request counts
 * add up over a server's life, so the order of checks within a test matters.
 */
#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLPropertiesCache.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLPropertiesChecker.h"
#include "testing/Peer.h"
#include "testing/WaitChecks.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Keeps the reports in a list instead of the latest value, so that a second report for the same
// check shows up.
struct Reports : ZVKActionsStreamURLPropertiesCheckerDelegate {
    std::vector<unsigned> received;
    void actionsStreamURLPropertiesCheckerUrlAccessProperties(
        ZVKActionsStreamURLPropertiesChecker*, unsigned p) override
    {
        received.push_back(p);
    }
};

// Counts the request lines the server process has printed since it started, not those since the
// last call.
int requestsIn(testing_support::Peer& peer)
{
    return int(peer.output().count("REQUEST GET"));
}

class ZVKURLPropertiesCheckerTest : public ::testing::Test {
protected:
    // A test CA with a certificate for 127.0.0.1, and a self-signed one.
    static void SetUpTestSuite()
    {
        folder = new QTemporaryDir();
        const QString dir = folder->path();
        auto openssl = [&](const QStringList& args) {
            QProcess process;
            process.setWorkingDirectory(dir);
            process.start("openssl", args);
            process.waitForFinished(30000);
            ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        };
        QFile ext(dir + "/ext.cnf");
        ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=IP:127.0.0.1\n");
        // Closing writes out the buffered text, which openssl reads from disk further down.
        ext.close();
        // The key is left unencrypted by -nodes, so a server can load it without a passphrase.
        const QStringList ec { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
        openssl(QStringList { "req", "-x509" } + ec
            + QStringList { "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Probe Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE" });
        openssl(QStringList { "req" } + ec
            + QStringList { "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1" });
        // The address the client compares comes from ext.cnf, since the signing request above
        // carries only a subject. The self-signed certificate below names the same address, so it
        // differs from this one in who signed it and not in the host it is for.
        openssl({ "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "ext.cnf" });
        openssl(QStringList { "req", "-x509" } + ec
            + QStringList { "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1" });
        QFile ca(dir + "/ca.pem");
        ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
        caPem = ca.readAll().toStdString();
    }
    static void TearDownTestSuite() { delete folder; }

    // Expects a certificate and its key under the same base name, as the suite's setup writes
    // them: "server" gives server.pem and server.key.
    static QStringList tls(const char* name)
    {
        return { "--tls", folder->filePath(QString(name) + ".pem"), folder->filePath(QString(name) + ".key") };
    }
    // Runs one check; every check must end in exactly one report.
    unsigned check(const QUrl& url, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto checker = ZVKActionsStreamURLPropertiesChecker::create(url.toString().toStdString());
        auto reports = std::make_shared<Reports>();
        // The delegate must be in place before executeCheck(), because a cached result is reported
        // within that call.
        checker->setDelegate(reports);
        checker->setAdditionalCaCertificatesPem(caPem);
        checker->setRequestTimeout(timeout);
        checker->executeCheck();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !reports->received.empty(); }, 30000));
        // Waits a little longer after the first report so that a surplus one would still be
        // counted.
        QTest::qWait(100);
        EXPECT_EQ(reports->received.size(), 1u);
        // No expected mask is 0, so a check that never reports also fails the caller's comparison.
        return reports->received.empty() ? 0 : reports->received.front();
    }

    static QTemporaryDir* folder;
    static std::string caPem;
};
// Filled by the suite's setup, so tls() and check() are usable only from within the tests.
QTemporaryDir* ZVKURLPropertiesCheckerTest::folder = nullptr;
std::string ZVKURLPropertiesCheckerTest::caPem;

TEST_F(ZVKURLPropertiesCheckerTest, SecureAnswersAndFramingHeaders)
{
    testing_support::Peer trusted("urlprobe/server.py", tls("server"));
    testing_support::Peer selfSigned("urlprobe/server.py", tls("self"));
    struct Case {
        testing_support::Peer& peer;
        const char* path;
        unsigned expected;
    };
    const Case cases[] = {
        { trusted, "/plain", 2 | 4 },
        { trusted, "/xfo", 2 | 8 }, // the header's name in odd letter case
        { trusted, "/csp", 2 | 8 },
        { selfSigned, "/plain", 1 | 4 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.peer.url(c.path, "https")), c.expected) << c.path;
    // One request for each of the three paths: the headers are read from the same answer that
    // settles the secure finding.
    EXPECT_EQ(requestsIn(trusted), 3);
    EXPECT_EQ(requestsIn(selfSigned), 0) << "an untrusted certificate: nothing sent";
}

// An https address goes over https only: a plain server behind it never sees a request.
TEST_F(ZVKURLPropertiesCheckerTest, HttpsAddressesNeverGoOverPlainHttp)
{
    testing_support::Peer plain("urlprobe/server.py");
    // The path does carry a framing header, as the http check below shows with 8. Over https no
    // answer is ever read here, so the mask falls back to 4.
    EXPECT_EQ(check(plain.url("/xfo", "https")), 1u | 4u);
    EXPECT_EQ(requestsIn(plain), 0);

    // An http address: its framing over http, then the secure finding.
    EXPECT_EQ(check(plain.url("/xfo", "http")), 1u | 8u);
    EXPECT_EQ(requestsIn(plain), 1);
}

TEST_F(ZVKURLPropertiesCheckerTest, RedirectsAreFollowedByHandAtMostFiveTimes)
{
    testing_support::Peer plain("urlprobe/server.py");
    testing_support::Peer secure(
        "urlprobe/server.py", tls("server") + QStringList { "--redirect-to", plain.url("/plain").toString() });
    EXPECT_EQ(check(secure.url("/redirect", "https")), 1u | 4u) << "a plain hop costs the secure finding";
    EXPECT_EQ(requestsIn(secure), 1);
    EXPECT_EQ(requestsIn(plain), 1);

    // Only the insecure bit is compared; the framing bit of an endless redirect is left open.
    EXPECT_EQ(check(plain.url("/loop", "http")) & 1u, 1u);
    EXPECT_EQ(requestsIn(plain), 1 + 6) << "the first request and five redirects";
}

TEST_F(ZVKURLPropertiesCheckerTest, ASilentSiteStillEndsInOneReportAndACacheHitSendsNothing)
{
    testing_support::Peer silent("urlprobe/server.py", { "--silent" });
    // The short limit replaces the default of ten seconds and ends the wait for an answer that
    // does not come.
    EXPECT_EQ(check(silent.url("/plain", "http"), std::chrono::milliseconds(300)), 1u | 4u);

    struct Cache : ZVKActionsStreamURLPropertiesCacheProvider {
        std::vector<std::pair<unsigned, std::string>> saved;
        // 10 is 2 | 8, a finished result, while 0 means nothing is known and lets the check go to
        // the network.
        unsigned cachedPropertiesForURL(const std::string& url) override { return url.ends_with("/known") ? 10 : 0; }
        void saveToCacheProperties(unsigned p, const std::string& url) override { saved.emplace_back(p, url); }
    };
    auto cache = std::make_shared<Cache>();
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(cache);
    testing_support::Peer trusted("urlprobe/server.py", tls("server"));
    auto checker
        = ZVKActionsStreamURLPropertiesChecker::create(trusted.url("/known", "https").toString().toStdString());
    auto reports = std::make_shared<Reports>();
    checker->setDelegate(reports);
    // No wait and no extra CA certificate are needed, since a cache hit opens no connection.
    checker->executeCheck();
    EXPECT_EQ(reports->received, std::vector<unsigned> { 10 }) << "reported within the call";
    EXPECT_EQ(check(trusted.url("/plain", "https")), 6u);
    // Only the network check was saved: the hit for /known is not written back, and the silent
    // check ran before this cache was installed.
    ASSERT_EQ(cache->saved.size(), 1u);
    EXPECT_EQ(cache->saved[0].first, 6u);
    EXPECT_EQ(requestsIn(trusted), 1);
    // The provider is shared by the whole process, so it is taken out again before another test
    // runs a check.
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(nullptr);
}

} // namespace
