#include "CallsInstanceProcess.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/PulseTestSupport.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kalvo::calls_test {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// 200 ms RMS envelope of `samples` at `rate`: coarse enough for the receiver's jitter buffer,
// which stretches and shortens speech by tens of milliseconds on a loaded machine.
std::vector<double> envelope(const std::vector<float>& samples, double rate)
{
    const size_t step = size_t(rate / 5);
    std::vector<double> result;
    for (size_t at = 0; at + step <= samples.size(); at += step)
        result.push_back(testing_support::rms(samples, at, at + step));
    return result;
}

// The best normalised correlation of `heard` against `sent` over the lags `heard` allows.
double bestEnvelopeCorrelation(const std::vector<double>& heard, const std::vector<double>& sent)
{
    auto centred = [](std::vector<double> values) {
        double mean = 0;
        for (double v : values)
            mean += v;
        mean /= double(values.size());
        for (double& v : values)
            v -= mean;
        return values;
    };
    const auto reference = centred(sent);
    double best = -1;
    for (size_t lag = 0; lag + reference.size() <= heard.size(); ++lag) {
        const auto window = centred(std::vector<double>(heard.begin() + lag, heard.begin() + lag + reference.size()));
        double dot = 0, a = 0, b = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            dot += window[i] * reference[i];
            a += window[i] * window[i];
            b += reference[i] * reference[i];
        }
        if (a > 0 && b > 0)
            best = std::max(best, dot / std::sqrt(a * b));
    }
    return best;
}

// Whether each of the colour's components is bright (over 150) or dark (under 90) as asked.
bool bright(const QColor& colour, bool red, bool green, bool blue)
{
    auto is = [](int value, bool high) { return high ? value > 150 : value < 90; };
    return is(colour.red(), red) && is(colour.green(), green) && is(colour.blue(), blue);
}

// "VIDEO <ready> <frames> r,g,b ..." into the seven colours.
std::vector<QColor> bars(const QString& line)
{
    std::vector<QColor> colours;
    for (const QString& word : line.split(' ').mid(3)) {
        const auto parts = word.split(',');
        if (parts.size() == 3)
            colours.emplace_back(parts[0].toInt(), parts[1].toInt(), parts[2].toInt());
    }
    return colours;
}

// Speech written into a pipe source in real time, from a thread of its own.
class Speaker {
public:
    Speaker(QByteArray fifo, std::vector<int16_t> speech)
        : m_fifo(std::move(fifo))
        , m_speech(std::move(speech))
    {
    }
    ~Speaker() { stop(); }
    // Writes the speech once, then silence until stopped.
    void start()
    {
        m_thread = std::thread([this] {
            const int fd = ::open(m_fifo.constData(), O_WRONLY);
            if (fd < 0)
                return;
            const size_t chunk = 480; // 10 ms at 48 kHz, as a sound card delivers it
            std::vector<int16_t> silence(chunk, 0);
            size_t at = 0;
            auto next = std::chrono::steady_clock::now();
            while (!m_stop) {
                const int16_t* data = silence.data();
                if (at < m_speech.size()) {
                    data = m_speech.data() + at;
                    at += chunk;
                }
                if (::write(fd, data, chunk * 2) < 0)
                    break;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    QByteArray m_fifo;
    std::vector<int16_t> m_speech;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Two users' call stacks in two processes call each other through the relay with real media:
// ICE connects on loopback, one side's microphone is heard on the other's speaker, the test
// pattern shows in the other's call video, camera and microphone announcements arrive, the avatar
// speaks with the remote voice while the remote camera is off, and hanging up idles both.
TEST(TwoPartyMedia, CallWithAudioVideoAndMediaStatusOverTheRelay)
{
    auto context = platform::sharedPulseContext();
    ASSERT_TRUE(context) << "no sound server";
    QTemporaryDir folder;
    const QString fifo = QDir(folder.path()).filePath("call-mic.fifo");
    // Devices of this test's own, so that nothing else on the sound server is heard or disturbed.
    testing_support::LoadedModule microphone(QStringLiteral("module-pipe-source"),
        { "source_name=call_mic", "file=" + fifo, "format=s16le", "rate=48000", "channels=1" });
    testing_support::LoadedModule aliceOut(QStringLiteral("module-null-sink"), { "sink_name=call_a_out" });
    testing_support::LoadedModule bobOut(QStringLiteral("module-null-sink"), { "sink_name=call_b_out" });
    testing_support::LoadedModule bobIn(QStringLiteral("module-null-sink"), { "sink_name=call_b_in" });
    ASSERT_TRUE(microphone.isLoaded() && aliceOut.isLoaded() && bobOut.isLoaded() && bobIn.isLoaded());
    const auto speech = testing_support::spokenText(
        QStringLiteral("One small step for a man, one giant leap for mankind. The eagle has landed."), 48000);
    ASSERT_TRUE(speech);

    Instance alice("media-alice", "Alice Liddell", { "media" },
        { { "PULSE_SOURCE", "call_mic" }, { "PULSE_SINK", "call_a_out" } });
    Instance bob("media-bob", "Bob Dylan", { "media" },
        { { "PULSE_SOURCE", "call_b_in.monitor" }, { "PULSE_SINK", "call_b_out" } });
    ASSERT_TRUE(alice.waitFor("SOCKET connected") && bob.waitFor("SOCKET connected"));

    alice.send("call media-bob Bob Dylan");
    ASSERT_TRUE(bob.waitFor("REQUEST media-alice Alice Liddell"));
    bob.send("accept");
    ASSERT_TRUE(alice.waitFor("STATE connected", 1, 30s) && bob.waitFor("STATE connected", 1, 30s));
    EXPECT_TRUE(alice.waitFor("RESULT started") && bob.waitFor("RESULT started"));

    // Alice speaks; Bob's speaker plays her voice.
    testing_support::MonitorRecorder heard(context, QStringLiteral("call_b_out.monitor"));
    ASSERT_TRUE(heard.isValid());
    Speaker speaking(fifo.toUtf8(), speech->int16Samples());
    speaking.start();
    const size_t wanted = size_t(24000 * (speech->durationSeconds() + 2.0));
    ASSERT_TRUE(waitUntil([&] { return heard.size() > wanted; }, 30s));
    std::vector<float> sent(size_t(speech->frameLength()));
    const auto samples = speech->int16Samples();
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = samples[i] / 32768.f;
    const double correlation = bestEnvelopeCorrelation(envelope(heard.samples(), 24000), envelope(sent, 48000));
    // About 0.45 measured at a load of 28 on 8 cores; the same speech reversed gives about 0.1.
    EXPECT_GT(correlation, 0.3) << "Bob's speaker does not follow Alice's microphone";
    if (qEnvironmentVariableIsSet("KALVO_TEST_DUMP")) {
        QFile dump(qEnvironmentVariable("KALVO_TEST_DUMP"));
        if (dump.open(QIODevice::WriteOnly)) {
            const auto all = heard.samples();
            dump.write(reinterpret_cast<const char*>(all.data()), qint64(all.size() * sizeof(float)));
        }
    }

    // Bob's call video shows Alice's test pattern: grey, yellow, cyan, green, magenta, red, blue.
    ASSERT_TRUE(waitUntil([&] { return bob.ask("grab", "VIDEO").startsWith("VIDEO 1"); }, 20s));
    const auto colours = bars(bob.ask("grab", "VIDEO"));
    ASSERT_EQ(colours.size(), 7u);
    EXPECT_TRUE(bright(colours[0], true, true, true)) << colours[0].name().toStdString();
    EXPECT_TRUE(bright(colours[1], true, true, false)) << colours[1].name().toStdString();
    EXPECT_TRUE(bright(colours[2], false, true, true)) << colours[2].name().toStdString();
    EXPECT_TRUE(bright(colours[6], false, false, true)) << colours[6].name().toStdString();

    // Alice's camera off: announced, and Bob's avatar speaks with her voice meanwhile.
    alice.send("camera off");
    ASSERT_TRUE(bob.waitFor("REMOTE video off"));
    const auto avatarBefore = bob.ask("avatar", "AVATAR").split(' ');
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto now = bob.ask("avatar", "AVATAR").split(' ');
            return now.size() == 3 && now[1].toULongLong() > avatarBefore.value(1).toULongLong() + 16000;
        },
        10s));
    alice.send("camera on");
    ASSERT_TRUE(bob.waitFor("REMOTE video on", 2));
    alice.send("mic off");
    ASSERT_TRUE(bob.waitFor("REMOTE audio off"));
    alice.send("mic on");
    ASSERT_TRUE(bob.waitFor("REMOTE audio on", 2));
    speaking.stop();

    alice.send("end");
    EXPECT_TRUE(alice.waitFor("STATE idle", 2) && bob.waitFor("STATE idle", 2));
}

// A credential made for this run only: never a built-in secret. It starts with '-' every time,
// as a random one may: handed to the peers it must still read as a value, never as an option.
QString testOnlyCredential()
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!#%+-.=";
    QString credential = QStringLiteral("-");
    for (int i = 0; i < 23; ++i)
        credential += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    return credential;
}

nlohmann::json calleeState(testing_support::Peer& callee)
{
    auto response = testing_support::runTask(
        platform::HttpClient::shared().send(platform::HttpRequest::get(callee.url("/state"))));
    return response.json();
}

// An independent stack answers: python3-aiortc, whose candidates come from coturn on loopback
// (aioice skips 127.0.0.1), reached with the TURN account the configuration would give.
TEST(TwoPartyMedia, AiortcAnswersThroughTurnOnLoopback)
{
    auto context = platform::sharedPulseContext();
    ASSERT_TRUE(context) << "no sound server";
    const QString credential = testOnlyCredential();
    testing_support::Peer turn(QStringLiteral("turn/server.py"), { "--user", "rbuser", "--credential=" + credential });
    ASSERT_TRUE(turn.isRunning());
    const QString turnURL = QStringLiteral("turn:127.0.0.1:%1").arg(turn.port());
    testing_support::Peer callee(QStringLiteral("aiortc/callee.py"),
        { "--relay", relayPeer().url("/").toString(), "--user", "aio-bob", "--turn", turnURL, "--turn-user", "rbuser",
            "--turn-credential=" + credential });
    ASSERT_TRUE(callee.isRunning());

    QTemporaryDir folder;
    const QString fifo = QDir(folder.path()).filePath("aio-mic.fifo");
    testing_support::LoadedModule microphone(QStringLiteral("module-pipe-source"),
        { "source_name=aio_mic", "file=" + fifo, "format=s16le", "rate=48000", "channels=1" });
    testing_support::LoadedModule out(QStringLiteral("module-null-sink"), { "sink_name=aio_a_out" });
    ASSERT_TRUE(microphone.isLoaded() && out.isLoaded());
    Instance alice("aio-alice", "Alice Liddell", { "media" },
        { { "PULSE_SOURCE", "aio_mic" }, { "PULSE_SINK", "aio_a_out" }, { "KALVO_TEST_TURN", turnURL },
            { "KALVO_TEST_TURN_ACCOUNT", "rbuser:" + credential } });
    ASSERT_TRUE(alice.waitFor("SOCKET connected"));
    ASSERT_TRUE(waitUntil([&] { return !relayLog("open", "aio-bob").empty(); }));

    const auto speech = testing_support::spokenText(QStringLiteral("Hello from the other side of the relay."), 48000);
    ASSERT_TRUE(speech);
    Speaker speaking(fifo.toUtf8(), speech->int16Samples());
    speaking.start();
    alice.send("call aio-bob Bob");
    ASSERT_TRUE(alice.waitFor("STATE connected", 1, 40s));
    EXPECT_TRUE(alice.waitFor("RESULT started"));

    // aiortc hears Alice and Alice sees aiortc's colour bars.
    nlohmann::json state;
    EXPECT_TRUE(waitUntil(
        [&] {
            state = calleeState(callee);
            return state.value("audioFrames", 0) > 100 && state.value("videoFrames", 0) > 10
                && state.value("audioRms", 0.0) > 0.003;
        },
        30s))
        << state.dump();
    EXPECT_EQ(state.value("caller", ""), "aio-alice");
    ASSERT_TRUE(waitUntil([&] { return alice.ask("grab", "VIDEO").startsWith("VIDEO 1"); }, 20s));
    const auto colours = bars(alice.ask("grab", "VIDEO"));
    ASSERT_EQ(colours.size(), 7u);
    EXPECT_TRUE(bright(colours[1], true, true, false)) << colours[1].name().toStdString();
    EXPECT_TRUE(bright(colours[6], false, false, true)) << colours[6].name().toStdString();

    speaking.stop();
    alice.send("end");
    EXPECT_TRUE(alice.waitFor("STATE idle", 2));
    EXPECT_TRUE(waitUntil([&] { return calleeState(callee).value("ended", false); }));
}

} // namespace
} // namespace kalvo::calls_test
