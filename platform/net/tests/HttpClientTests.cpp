/*
 * Exercises HttpClient over real connections: bodies and headers, statuses, typed failures, bounds
 * on size and time, cancellation, streamed lines and TLS. Most requests go to one Peer running
 * backend/server.py, started once for the suite, while some tests open a local server of their
 * own. The client's coroutines are driven to their end by runTask. Two helpers turn their results
 * into plain values: failureKind gives the kind of the error thrown, and collect gathers a
 * stream's lines and status.
 */
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using platform::CancelToken;
using platform::HttpClient;
using platform::HttpError;
using platform::HttpLineStream;
using platform::HttpRequest;
using platform::HttpResponse;
using testing_support::Peer;
using testing_support::runTask;

namespace {

// The request as the peer's /echo saw it, which lets a test check what really went over the wire.
struct Echo {
    std::string method;
    std::string body;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
};

// nlohmann::json finds this by argument-dependent lookup, so it has to stay in Echo's namespace.
// The at() calls throw on a missing key, so a reply of another shape fails to decode instead of
// giving empty fields.
void from_json(const nlohmann::json& j, Echo& echo)
{
    echo.method = j.at("method").get<std::string>();
    echo.body = j.at("body").get<std::string>();
    echo.headers = j.at("headers").get<std::map<std::string, std::string>>();
    echo.query = j.at("query").get<std::map<std::string, std::string>>();
}

// A record whose decoder rejects the payload with its own error, as token decoders do.
struct Picky { };
void from_json(const nlohmann::json&, Picky&)
{
    // Thrown whatever the payload is, and not one of nlohmann's own exceptions. The test for
    // decoding failures looks for this domain and code again inside the client's error.
    throw platform::ErrorException(platform::Error { "PickyDomain", -1, "picky" });
}

// Only HttpError is caught; any other exception leaves the helper and fails the test. A request
// that succeeds is recorded as a failure here, so the transport returned after it cannot make a
// test pass that expects that very kind.
HttpError::Kind failureKind(QCoro::Task<HttpResponse> task)
{
    try {
        runTask(std::move(task));
    } catch (const HttpError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "request did not fail";
    return HttpError::Kind::transport;
}

// The request is taken by value so that it lives in the coroutine's frame across suspensions. The
// client and the status are pointers and must outlive the task. The status is written before the
// first line is awaited, so it is set even when the stream fails later.
QCoro::Task<std::vector<QByteArray>> collect(HttpClient* client, HttpRequest request, int* status)
{
    HttpLineStream stream = co_await client->streamLines(std::move(request));
    *status = stream.head.statusCode;
    std::vector<QByteArray> lines;
    // The end of the stream is an empty optional. A blank line is an optional holding an empty
    // array, so it does not end the loop.
    while (auto line = co_await stream.lines.next())
        lines.push_back(*line);
    co_return lines;
}

// The peer is static and shared by the suite, while the client is an ordinary member and thus new
// for each test, so no connection state passes from one test to the next.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = std::make_unique<Peer>(QStringLiteral("backend/server.py")); }
    static void TearDownTestSuite() { peer.reset(); }
    // "/path?query": the query is kept as written.
    static QUrl url(const QString& pathAndQuery)
    {
        // Without a question mark this is -1, for which left() returns the whole string. For
        // "/http/slow?delay_ms=5000" it is 10, so the path is the first 10 characters and the
        // query starts at 11.
        const qsizetype mark = pathAndQuery.indexOf(QLatin1Char('?'));
        QUrl result = peer->url(pathAndQuery.left(mark));
        if (mark >= 0)
            result.setQuery(pathAndQuery.mid(mark + 1), QUrl::StrictMode);
        return result;
    }

    static std::unique_ptr<Peer> peer;
    HttpClient client;
};
std::unique_ptr<Peer> HttpClientTest::peer;

} // namespace

TEST_F(HttpClientTest, SendsBodiesHeadersAndDecodesTheReply)
{
    auto form = HttpRequest::post(url("/echo"));
    form.setFormBody({ { "grant_type", "authorization_code" }, { "redirect_uri", "app://cb?x=1" } })
        .setBearerToken("abc");
    const Echo formEcho = runTask(client.sendDecoding<Echo>(form));
    EXPECT_EQ(formEcho.method, "POST");
    // Reserved characters in the value have to be escaped: ":", "/", "?" and "=" become %3A, %2F,
    // %3F and %3D. Otherwise the "=" and "?" of the inner address would blur into the form's own
    // syntax.
    EXPECT_EQ(formEcho.body, "grant_type=authorization_code&redirect_uri=app%3A%2F%2Fcb%3Fx%3D1");
    EXPECT_EQ(formEcho.headers.at("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(formEcho.headers.at("Authorization"), "Bearer abc");

    auto json = HttpRequest::put(url("/echo"));
    // The "&" must be escaped in the query, or the server would read the value as "a b" and a
    // second item "c".
    json.setJsonBody({ { "n", 1 } }).addQueryItems({ { "q", "a b&c" } });
    const Echo jsonEcho = runTask(client.sendDecoding<Echo>(json));
    EXPECT_EQ(jsonEcho.method, "PUT");
    EXPECT_EQ(jsonEcho.body, R"({"n":1})");
    EXPECT_EQ(jsonEcho.query.at("q"), "a b&c");

    // The client follows the redirect by itself: the reply decoded here is already the echo of the
    // second request.
    const Echo redirected = runTask(client.sendDecoding<Echo>(HttpRequest::get(url("/http/redirect"))));
    EXPECT_EQ(redirected.query.at("redirected"), "1");
}

TEST_F(HttpClientTest, StatusesAreAnswersAndEmptyBodiesDoNotDecode)
{
    // An error status does not throw. The caller gets the response with its body and has to look
    // at the code itself.
    for (int status : { 200, 400, 401, 404, 500, 503 }) {
        const HttpResponse response
            = runTask(client.send(HttpRequest::post(url(QStringLiteral("/http/status/%1").arg(status)))));
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(response.json().at("status"), status);
    }
    // These statuses carry no body, so the send succeeds and only the attempt to read JSON throws.
    // The same goes for the reply to HEAD below.
    for (int status : { 204, 205 }) {
        const HttpResponse response
            = runTask(client.send(HttpRequest::get(url(QStringLiteral("/http/status/%1").arg(status)))));
        EXPECT_EQ(response.statusCode, status);
        EXPECT_THROW(response.json(), HttpError);
    }
    const HttpResponse head = runTask(client.send(HttpRequest::head(url("/echo"))));
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_THROW(head.json(), HttpError);

    try {
        runTask(client.sendDecoding<Picky>(HttpRequest::get(url("/echo"))));
        ADD_FAILURE() << "decoded";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::decodingFailed);
        // Asserted before the dereferences below. The decoder's own error must survive as the
        // underlying one, with its domain and code unchanged.
        ASSERT_TRUE(error.underlying().has_value());
        EXPECT_EQ(error.underlying()->domain, "PickyDomain");
        EXPECT_EQ(error.underlying()->code, -1);
    }
}

TEST_F(HttpClientTest, TransportFailuresAreTyped)
{
    EXPECT_EQ(failureKind(client.send(HttpRequest::get(QUrl("not a url")))), HttpError::Kind::invalidURL);
    // A well-formed address with a scheme other than HTTP is refused like a malformed one, so a
    // request cannot read a local file.
    EXPECT_EQ(failureKind(client.send(HttpRequest::get(QUrl("file:///etc/passwd")))), HttpError::Kind::invalidURL);

    // Listening briefly and closing again yields a port that was free a moment ago, where a
    // connection should be refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 unusedPort = closed.serverPort();
    closed.close();
    EXPECT_EQ(failureKind(client.send(HttpRequest::get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(unusedPort))))),
        HttpError::Kind::cannotConnect);

    EXPECT_EQ(failureKind(client.send(HttpRequest::get(url("/http/drop")))), HttpError::Kind::transport);

    auto slow = HttpRequest::get(url("/http/slow?delay_ms=5000"));
    // Far below the server's delay of 5000 ms, so the request has to end by the client's limit.
    slow.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(failureKind(client.send(slow)), HttpError::Kind::timedOut);
}

// A reply from outside never holds more than its bound, nor lasts past its deadline, however
// its server goes on.
TEST_F(HttpClientTest, RepliesAreBoundedInSizeAndTime)
{
    // A get request to the peer with its own bound on the body.
    const auto request = [](const QString& pathAndQuery, qint64 maximum) {
        auto result = HttpRequest::get(url(pathAndQuery));
        result.maximumBodyBytes = maximum;
        return result;
    };
    const QByteArray exact(1000, 'a');
    struct Case {
        const char* name;
        HttpRequest request;
        std::optional<HttpError::Kind> failure;
    };
    // The bound is inclusive: 1000 bytes pass with a bound of 1000 and fail with 999. The second
    // case announces 2147483649 bytes, one more than 2 GiB, and is held against the default bound.
    const Case cases[] = {
        { "an endless body", request("/http/endless", 1 << 20), HttpError::Kind::transport },
        { "2 GiB + 1 announced",
            request(QStringLiteral("/http/endless?length=%1").arg((qint64(2) << 30) + 1),
                HttpRequest::defaultMaximumBodyBytes),
            HttpError::Kind::transport },
        { "a body of the bound",
            request(QStringLiteral("/http/status/200?body=") + QString::fromLatin1(exact), exact.size()),
            std::nullopt },
        { "a body one byte past it",
            request(QStringLiteral("/http/status/200?body=") + QString::fromLatin1(exact), exact.size() - 1),
            HttpError::Kind::transport },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const HttpResponse response = runTask(client.send(c.request));
            // Reached only when the request succeeded, which is wrong for a case that names a
            // failure.
            EXPECT_FALSE(c.failure) << "accepted";
            EXPECT_EQ(response.body, exact);
        } catch (const HttpError& error) {
            // An accepted case has no kind, so an unexpected error compares unequal and its
            // message is printed.
            EXPECT_EQ(std::optional(error.kind()), c.failure) << error.message().toStdString();
        }
    }

    // Bytes that keep coming, slowly: the deadline ends the wait.
    auto trickle = HttpRequest::get(url("/http/endless?block=1&interval_ms=50"));
    // A limit on silence would not help here, as a byte comes every 50 ms. The deadline counts the
    // whole transfer, however lively it is.
    trickle.deadline = std::chrono::milliseconds(500);
    EXPECT_EQ(failureKind(client.send(trickle)), HttpError::Kind::timedOut);

    // A streamed line without an end.
    auto endlessLine = HttpRequest::get(url("/http/endless"));
    // A stream has a bound for each line, because a line has to be held in memory until its end
    // comes. Here that end never comes, so 1 MiB is the most that may pile up.
    endlessLine.maximumLineBytes = 1 << 20;
    int status = 0;
    try {
        runTask(collect(&client, endlessLine, &status));
        ADD_FAILURE() << "stream ended normally";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::transport) << error.message().toStdString();
    }
}

TEST_F(HttpClientTest, CancellationAbortsTheTransfer)
{
    CancelToken token;
    // The timer fires inside the event loop that runs the request, 200 ms into a reply that takes
    // 5000. The lambda holds a copy of the token, so cancelling a copy has to reach the request.
    QTimer::singleShot(200, [token] { token.cancel(); });
    EXPECT_EQ(
        failureKind(client.send(HttpRequest::get(url("/http/slow?delay_ms=5000")), token)), HttpError::Kind::cancelled);

    // A token cancelled beforehand must fail the request too, although no cancellation happens
    // while it runs.
    CancelToken already;
    already.cancel();
    EXPECT_EQ(failureKind(client.send(HttpRequest::get(url("/echo")), already)), HttpError::Kind::cancelled);
}

TEST_F(HttpClientTest, StreamsLines)
{
    struct Case {
        QString query;
        std::vector<QByteArray> lines;
    };
    // A blank line is delivered as an empty one, a carriage return before the line feed is
    // stripped, and a last line without a line end still counts. An empty reply gives no lines at
    // all, not one empty line.
    const Case cases[] = {
        { "line=data:%201&line=&line=data:%202&interval_ms=50", { "data: 1", "", "data: 2" } },
        { "line=a&line=b&crlf=1", { "a", "b" } },
        { "line=a&line=tail&unterminated=1", { "a", "tail" } },
        { "", {} },
    };
    for (const auto& c : cases) {
        int status = 0;
        const auto lines = runTask(collect(&client, HttpRequest::get(url("/http/lines?" + c.query)), &status));
        EXPECT_EQ(status, 200);
        EXPECT_EQ(lines, c.lines) << c.query.toStdString();
    }
    // As with send, an error status is no exception: the lines of the refusal are streamed so that
    // the caller can read the reason.
    int status = 0;
    const auto refused
        = runTask(collect(&client, HttpRequest::get(url("/http/lines?status=401&line=denied")), &status));
    EXPECT_EQ(status, 401);
    EXPECT_EQ(refused, std::vector<QByteArray> { "denied" });
}

TEST_F(HttpClientTest, StreamFailsOnSilenceAndStopsOnCancel)
{
    auto stalled = HttpRequest::get(url("/http/lines?line=first&stall=1"));
    // The first line arrives and then nothing, so the limit must also cover a silence in the
    // middle of a stream.
    stalled.timeout = std::chrono::milliseconds(400);
    int status = 0;
    try {
        runTask(collect(&client, stalled, &status));
        ADD_FAILURE() << "stream ended normally";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::timedOut);
    }

    CancelToken token;
    // Everything is passed as a parameter and nothing captured: parameters are kept in the
    // coroutine's frame, captures only in the lambda object.
    auto task = [](HttpClient* client, HttpRequest request, CancelToken token) -> QCoro::Task<HttpError::Kind> {
        HttpLineStream stream = co_await client->streamLines(std::move(request), token);
        auto first = co_await stream.lines.next();
        EXPECT_EQ(first.value_or("?"), "first");
        // Cancelled after the first line, so the stream is known to be running and the next wait
        // is the one that must end.
        token.cancel();
        try {
            while (co_await stream.lines.next()) { }
        } catch (const HttpError& error) {
            co_return error.kind();
        }
        // The stream ended without an error. Any kind but cancelled would do here, as it makes the
        // comparison below fail.
        co_return HttpError::Kind::transport;
    };
    EXPECT_EQ(runTask(task(&client, HttpRequest::get(url("/http/lines?line=first&stall=1")), token)),
        HttpError::Kind::cancelled);
}

TEST_F(HttpClientTest, UntrustedCertificatesAreNeverAccepted)
{
    QTemporaryDir directory;
    const QString key = directory.filePath("key.pem");
    const QString certificate = directory.filePath("cert.pem");
    QProcess openssl;
    // The certificate is self-signed and is added to no trust store, so the client has no ground
    // to accept it.
    openssl.start("openssl",
        { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate, "-days", "1", "-subj",
            "/CN=127.0.0.1" });
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0);

    QFile keyFile(key);
    QFile certificateFile(certificate);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certificateFile.open(QIODevice::ReadOnly));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    configuration.setLocalCertificate(QSslCertificate(certificateFile.readAll()));
    QSslServer server;
    server.setSslConfiguration(configuration);
    // No handler is needed for connections: the server does its part of the handshake in the event
    // loop that also runs the request.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));

    const QUrl url(QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort()));
    // A certificate problem has a kind of its own, apart from cannotConnect and transport.
    EXPECT_EQ(failureKind(client.send(HttpRequest::get(url))), HttpError::Kind::tlsFailed);
}
