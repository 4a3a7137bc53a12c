/*
 * Runs the validator on real media and checks both sides of its verdict: the measurements of an
 * accepted clip and the error code of a refused one. The suite makes its clips once with ffmpeg in
 * a temporary folder. The tests share that folder through static members and write their damaged
 * copies beside the clips. The first test walks a table of files under one set of options, the
 * second keeps the same good clip and changes the options instead.
 */
#include "platform/media/VideoFileValidator.h"
#include "testing/VideoFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

using platform::VideoFileValidator;
using Code = VideoFileValidator::Code;

// A file that cannot be opened gives the same empty array as an empty file, so a caller that needs
// the content has to check for that.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The clips every case reads, made once: 3 s of video with 3.7 s of sound in the containers a
// companion video comes in.
class VideoFileValidatorTest : public ::testing::Test {
protected:
    // The folder has to exist before the first file() call, which dereferences it. The order of
    // the commands matters too: clip.mkv is a stream copy of clip.mp4. The && chain stops at the
    // first command that fails and leaves s_made false.
    static void SetUpTestSuite()
    {
        s_folder = new QTemporaryDir;
        const QString video = QStringLiteral("testsrc2=size=160x96:rate=25:d=3");
        const QString sound = QStringLiteral("sine=d=3.7");
        // The faststart flag puts the mp4's index at the front, so a copy that lost its end still
        // opens and is refused for its length, not as an unreadable container.
        s_made = testing_support::runFfmpeg({ "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-c:v", "libx264",
                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", file("clip.mp4") })
            && testing_support::runFfmpeg({ "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-c:v",
                "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus", file("clip.webm") })
            && testing_support::runFfmpeg({ "-i", file("clip.mp4"), "-c", "copy", file("clip.mkv") })
            && testing_support::runFfmpeg({ "-f", "lavfi", "-i", sound, "-c:a", "aac", file("sound.m4a") });
    }
    static void TearDownTestSuite()
    {
        delete s_folder;
        s_folder = nullptr;
    }
    // A fatal failure here keeps the test body from running, so missing clips show up as one clear
    // message instead of a row of wrong error codes.
    void SetUp() override { ASSERT_TRUE(s_made) << "ffmpeg did not make the clips"; }

    static QString file(const char* name) { return s_folder->filePath(QLatin1String(name)); }
    // The first `fraction` of a clip, as a transfer that lost its end leaves it.
    static QString cut(const char* name, double fraction)
    {
        // The shortened bytes go to a new name, clip.mp4.cut for clip.mp4, so the whole clip stays
        // usable for the other cases.
        const QByteArray whole = readAll(file(name));
        const QString path = file(name) + QStringLiteral(".cut");
        EXPECT_TRUE(writeAll(path, whole.left(qsizetype(double(whole.size()) * fraction))));
        return path;
    }
    static VideoFileValidator::Options companionOptions()
    {
        VideoFileValidator::Options options;
        options.formatWhitelist = QStringLiteral("mov,mp4,matroska,webm");
        options.codecWhitelist = { QStringLiteral("h264"), QStringLiteral("vp9") };
        return options;
    }

    static inline QTemporaryDir* s_folder = nullptr;
    static inline bool s_made = false;
};

TEST_F(VideoFileValidatorTest, WholeVideosPassAndCutOrOversizedOnesAreRefused)
{
    const QString huge = QStringLiteral(KALVO_SOURCE_DIR "/platform/media/tests/fixtures/vp9_12000x12000.webm");
    // The same 12000 x 12000 frame in a container that claims 64 x 64: the decoder must refuse it too.
    QByteArray lying = readAll(huge);
    ASSERT_FALSE(lying.isEmpty());
    // Each replacement is as long as what it replaces, so nothing else in the file moves: hex 2ee0
    // is 12000 and 0040 is 64.
    lying.replace(QByteArray::fromHex("b0822ee0"), QByteArray::fromHex("b0820040"));
    lying.replace(QByteArray::fromHex("ba822ee0"), QByteArray::fromHex("ba820040"));
    ASSERT_TRUE(writeAll(file("lying.webm"), lying));
    ASSERT_TRUE(writeAll(file("text.mp4"), "<html>not found</html>"));

    // No error code means the file must pass.
    const struct {
        const char* what;
        QString path;
        std::optional<Code> error;
    } cases[] = {
        { "mp4 with a longer sound track", file("clip.mp4"), std::nullopt },
        { "webm", file("clip.webm"), std::nullopt },
        { "matroska", file("clip.mkv"), std::nullopt },
        { "mp4 cut at 60 %", cut("clip.mp4", 0.6), Code::durationMismatch },
        { "webm cut at 60 %", cut("clip.webm", 0.6), Code::durationMismatch },
        { "matroska cut at 60 %", cut("clip.mkv", 0.6), Code::durationMismatch },
        { "12000 x 12000 frame", huge, Code::frameTooLarge },
        { "12000 x 12000 frame in a 64 x 64 container", file("lying.webm"), Code::frameTooLarge },
        { "sound only", file("sound.m4a"), Code::noVideoTrack },
        { "an error page", file("text.mp4"), Code::notAContainer },
        { "nothing there", file("missing.mp4"), Code::notAContainer },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = VideoFileValidator::validate(c.path, companionOptions());
        if (!c.error) {
            // Fatal, because the lines below read value(), which a refused file does not have.
            ASSERT_TRUE(result) << result.error().message.toStdString();
            EXPECT_EQ(result.value().frameSize, QSize(160, 96));
            // 3 s at 25 frames a second make 75 frames. The tolerance of 0.05 s below is a little
            // over one frame, 0.04 s.
            EXPECT_EQ(result.value().frameCount, 75);
            EXPECT_NEAR(result.value().decodedEndSeconds, result.value().declaredEndSeconds, 0.05);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, QStringLiteral("VideoFileValidator"));
        EXPECT_EQ(result.error().code, int64_t(*c.error)) << result.error().message.toStdString();
    }
}

TEST_F(VideoFileValidatorTest, OptionsNarrowWhatPassesAndTheCheckStopsWhenAsked)
{
    // Each block starts again from the companion options and changes one thing, so a refusal has a
    // single cause.
    auto options = companionOptions();
    options.codecWhitelist = { QStringLiteral("vp9") };
    auto result = VideoFileValidator::validate(file("clip.mp4"), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, int64_t(Code::codecNotAccepted));

    options = companionOptions();
    // A sound mp4 outside the format list gets the same code as a file that is no container at
    // all.
    options.formatWhitelist = QStringLiteral("matroska,webm");
    result = VideoFileValidator::validate(file("clip.mp4"), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, int64_t(Code::notAContainer));

    options = companionOptions();
    options.maximumFrameSize = QSize(96, 160); // either way round
    EXPECT_TRUE(VideoFileValidator::validate(file("clip.mp4"), options));
    // One pixel less than the clip's 160 x 96 is enough for a refusal.
    options.maximumFrameSize = QSize(159, 96);
    result = VideoFileValidator::validate(file("clip.mp4"), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, int64_t(Code::frameTooLarge));

    options = companionOptions();
    int asked = 0;
    // Answers true from the eleventh call on, so the test passes only if the validator keeps
    // asking while it works through the clip.
    options.isCancelled = [&] { return ++asked > 10; };
    result = VideoFileValidator::validate(file("clip.mp4"), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, int64_t(Code::cancelled));
}

} // namespace
