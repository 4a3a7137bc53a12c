/*
 * Checks the decoding of speech WAV files and the calibration tool, which is run as a separate
 * process. The fixture gives each tool test its own folder with a copied model and manifest, a
 * small avatar cache and three seconds of speech, and keeps the manifest's original bytes. A
 * successful run adds activation scales to the manifest, after which lipSyncModel opens the model
 * in int8; a refused run or a dry run must leave the manifest byte for byte as it was. The model
 * choice is reset around each opening so that one does not influence the next.
 */
#include "KalvoCompanion/avatar/LipSyncCalibration.h"
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "testing/InferenceRoute.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <functional>

using namespace kalvo;

namespace {

// A canonical WAV file of `frames` frames whose samples `sample(frame, channel)` gives as bytes.
QByteArray wavFile(
    int format, int channels, int rate, int bits, int frames, const std::function<QByteArray(int, int)>& sample)
{
    // Samples are interleaved: all channels of frame 0, then all of frame 1, and so on.
    QByteArray data;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            data += sample(f, c);
    // WAV numbers are little-endian, so the lowest byte goes first: 16000 is 0x3E80, and le(16000,
    // 4) gives 80 3E 00 00.
    const auto le = [](uint32_t v, int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += char((v >> (8 * i)) & 0xff);
        return b;
    };
    // After format, channels and rate come bytes per second, bytes per frame and bits per sample.
    // For 16-bit stereo at 16000 Hz that is 64000, 4 and 16.
    QByteArray fmt = le(uint32_t(format), 2) + le(uint32_t(channels), 2) + le(uint32_t(rate), 4)
        + le(uint32_t(rate * channels * bits / 8), 4) + le(uint32_t(channels * bits / 8), 2) + le(uint32_t(bits), 2);
    // A LIST chunk of odd size stands before the samples on purpose. RIFF chunks start at even
    // offsets, so its 3 bytes are followed by a pad byte that its size does not count. A decoder
    // that expects the data right after "fmt ", or forgets the pad, misses the samples.
    QByteArray body = "WAVE" + QByteArray("fmt ") + le(uint32_t(fmt.size()), 4) + fmt + "LIST" + le(3, 4) + "abc"
        + QByteArray(1, '\0') + "data" + le(uint32_t(data.size()), 4) + data;
    // The RIFF size counts everything after itself, "WAVE" included.
    return "RIFF" + le(uint32_t(body.size()), 4) + body;
}

QByteArray int16Bytes(int16_t v)
{
    // Copies the bytes as they lie in memory, which matches the file's order on a little-endian
    // host; floatBytes relies on the same.
    return QByteArray(reinterpret_cast<const char*>(&v), 2);
}

QByteArray floatBytes(float v)
{
    return QByteArray(reinterpret_cast<const char*>(&v), 4);
}

// Writes 16 kHz mono 16-bit speech-like samples.
void writeSpeechWav(const QString& path, size_t samples)
{
    // The samples stay within 0.3 of zero, so scaling by 32767 gives at most about 9830 and cannot
    // overflow 16 bits.
    const auto speech = testing_support::speechSamples(samples, 0.05f);
    QFile file(path);
    // A failed ASSERT returns from this function only; the caller carries on, with the test
    // already marked as failed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(wavFile(1, 1, 16000, 16, int(samples),
        [&](int f, int) { return int16Bytes(int16_t(std::lround(speech[size_t(f)] * 32767))); }));
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a manifest that vanished also fails the
    // comparison with its earlier bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ToolRun {
    // Stays -1 when the tool does not start, runs too long or crashes, so none of these can pass
    // for an exit code that a test expects.
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun calibrate(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(KALVO_CALIBRATE_LIPSYNC), arguments);
    ToolRun run;
    // False when the tool could not be started or is still running after two minutes. The QProcess
    // destructor then kills it.
    if (!process.waitForFinished(120000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

class LipSyncCalibrationTool : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        const QString models = QStringLiteral(KALVO_TEST_MODELS_DIR "/good/");
        ASSERT_TRUE(QFile::copy(models + "Wav2LipOriginal.onnx", path("Wav2LipOriginal.onnx")));
        ASSERT_TRUE(QFile::copy(models + "Wav2LipOriginal.json", path("Wav2LipOriginal.json")));
        // QFile::copy carries the permissions over, so a manifest copied from a read-only source
        // tree could not be rewritten by the tool.
        QFile::setPermissions(path("Wav2LipOriginal.json"), QFile::ReadOwner | QFile::WriteOwner);
        // No first face is given, so all five frames get a crop.
        testing_support::writeLipSyncCache(path("cache"), 5);
        writeSpeechWav(path("speech.wav"), 16000 * 3);
        manifestBefore = readAll(path("Wav2LipOriginal.json"));
    }
    QString model() const { return path("Wav2LipOriginal.onnx"); }
    QByteArray manifestBefore;
};

} // namespace

TEST(LipSyncCalibrationWav, DecodesPcmAndFloatToSixteenKilohertzMono)
{
    struct Case {
        const char* what;
        QByteArray wav;
        size_t frames;
        float first;
    };
    // The expected values follow from each format's full scale. 16384 of 32768 is 0.5, and
    // averaged with a silent channel 0.25. 8-bit samples are centred on 128, so 192 gives 64 / 128
    // = 0.5. The bytes 00 00 C0 are 0xC00000, which as a signed 24-bit number is -4194304 of
    // 8388608, or -0.5; the explicit length 3 keeps its leading zero bytes.
    const Case cases[] = {
        { "16-bit stereo, channels averaged",
            wavFile(1, 2, 16000, 16, 100, [](int, int c) { return int16Bytes(c == 0 ? 16384 : 0); }), 100, 0.25f },
        { "32-bit float mono", wavFile(3, 1, 16000, 32, 50, [](int, int) { return floatBytes(-0.5f); }), 50, -0.5f },
        { "8-bit unsigned", wavFile(1, 1, 16000, 8, 10, [](int, int) { return QByteArray(1, char(192)); }), 10, 0.5f },
        { "24-bit negative", wavFile(1, 1, 16000, 24, 10, [](int, int) { return QByteArray("\x00\x00\xc0", 3); }), 10,
            -0.5f },
    };
    for (const auto& c : cases) {
        auto decoded = decodeSpeechWav(c.wav, QStringLiteral("t.wav"));
        ASSERT_TRUE(decoded.ok()) << c.what << ": " << decoded.error().message.toStdString();
        ASSERT_EQ(decoded.value().size(), c.frames) << c.what;
        EXPECT_NEAR(decoded.value().front(), c.first, 1e-4) << c.what;
    }

    // Another rate is resampled: 22050 Hz for one second gives about 16000 samples of the same tone.
    auto resampled = decodeSpeechWav(
        wavFile(1, 1, 22050, 16, 22050,
            [](int f, int) { return int16Bytes(int16_t(16000 * std::sin(2 * M_PI * 440 * f / 22050.0))); }),
        QStringLiteral("t.wav"));
    ASSERT_TRUE(resampled.ok());
    // The tolerance of 64 samples is 4 ms at 16 kHz.
    EXPECT_NEAR(double(resampled.value().size()), 16000, 64);

    // The second entry is laid out like a proper file but has format code 2; the third has a valid
    // header and a data chunk of zero bytes.
    const std::pair<QByteArray, const char*> errors[] = {
        { "RIFF\0\0\0\0AVI ", "not a WAV file" },
        { wavFile(2, 1, 16000, 4, 10, [](int, int) { return QByteArray(1, 0); }), "is not PCM or 32-bit float" },
        { wavFile(1, 1, 16000, 16, 0, [](int, int) { return QByteArray(); }), "no samples" },
    };
    for (const auto& [bytes, message] : errors) {
        auto decoded = decodeSpeechWav(bytes, QStringLiteral("bad.wav"));
        ASSERT_FALSE(decoded.ok()) << message;
        // The name passed to the decoder must lead the message, so that the user learns which file
        // was refused.
        EXPECT_TRUE(decoded.error().message.startsWith("bad.wav: ")) << decoded.error().message.toStdString();
        EXPECT_TRUE(decoded.error().message.contains(QLatin1String(message))) << decoded.error().message.toStdString();
    }
}

TEST_F(LipSyncCalibrationTool, WritesRangesThePlayerThenRunsInInt8)
{
    const ToolRun run
        = calibrate({ model(), path("cache"), "--wav", path("speech.wav"), "--min-psnr", "15", "--threads", "1" });
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("held-out windows: PSNR")) << run.out.toStdString();

    // The ranges join the manifest's other keys.
    const auto before = nlohmann::json::parse(manifestBefore.toStdString());
    const auto after = nlohmann::json::parse(readAll(path("Wav2LipOriginal.json")).toStdString());
    // The tool must add its key without losing those already there.
    EXPECT_EQ(after.at("inputs"), before.at("inputs"));
    ASSERT_TRUE(after.contains("activation_scales"));
    EXPECT_GT(after.at("activation_scales").size(), 10u);

    // The player's default options now open it in int8, and say so once.
    resetLipSyncModelChoice();
    // Points at the test's own folder, where the manifest just calibrated lies beside the model.
    const platform::ml::ModelStore store({ std::filesystem::path(path().toStdString()) });
    const platform::ml::SessionOptions options { .threads = 1 };
    auto opened = lipSyncModel(VideoProcessingMode::wav2lip, store, options);
    ASSERT_TRUE(opened.ok()) << opened.error().message.toStdString();
    // The backend depends on the machine, so the expected name is asked for by precision instead
    // of being spelled out.
    EXPECT_EQ(opened.value().session->backendName(), testing_support::automaticRoute(platform::ml::Precision::Int8));
    resetLipSyncModelChoice();
    // Uncalibrated, the same options give fp32.
    auto plain = lipSyncModel(VideoProcessingMode::wav2lip,
        platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" }), options);
    // This store reads the source folder, which the tool never touched. With equal options, the
    // manifest is what makes the difference between int8 and fp32.
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().session->backendName(), testing_support::automaticRoute(platform::ml::Precision::Fp32));
    resetLipSyncModelChoice();
}

TEST_F(LipSyncCalibrationTool, RefusesAndLeavesTheManifestAlone)
{
    struct Case {
        const char* what;
        QStringList arguments;
        int exitCode;
        const char* message;
    };
    // Three kinds of refusal have their own exit codes: 2 for a result below the asked minimum, 1
    // for unusable input, 64 for a bad option. "No crops" passes the test's top folder, while the
    // crops lie under cache.
    const Case cases[] = {
        { "below the minimum",
            { model(), path("cache"), "--wav", path("speech.wav"), "--min-psnr", "99", "--threads", "1" }, 2,
            "below the 99.00 dB minimum" },
        { "no crops", { model(), path(), "--wav", path("speech.wav") }, 1, "no face crops" },
        { "too little speech", { model(), path("cache"), "--wav", path("short.wav") }, 1, "is too little" },
        { "not a model", { path("missing.onnx"), path("cache") }, 1, "no such file" },
        { "bad option", { model(), path("cache"), "--windows", "2" }, 64, "--windows" },
    };
    // The cases above hold only the path, so writing the file now is early enough. At 16 kHz, 4000
    // samples are a quarter of a second.
    writeSpeechWav(path("short.wav"), 4000);
    for (const auto& c : cases) {
        const ToolRun run = calibrate(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << c.what << ": " << run.err.toStdString();
        // Bytes are compared, not parsed JSON, so even a rewrite with the same content would fail.
        EXPECT_EQ(readAll(path("Wav2LipOriginal.json")), manifestBefore) << c.what;
    }
}

TEST_F(LipSyncCalibrationTool, SpeaksItsOwnSpeechWithoutAWav)
{
    // No --wav is given, so the tool has to supply the speech itself. The dry run still measures
    // and reports the PSNR but writes nothing.
    const ToolRun run
        = calibrate({ model(), path("cache"), "--min-psnr", "15", "--windows", "12", "--dry-run", "--threads", "1" });
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("held-out windows: PSNR")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("Dry run")) << run.out.toStdString();
    EXPECT_EQ(readAll(path("Wav2LipOriginal.json")), manifestBefore);
}
