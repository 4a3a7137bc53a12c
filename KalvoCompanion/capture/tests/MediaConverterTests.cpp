/*
 * Checks how video files become single frames, track selections and encoding settings, using real
 * clips made in a temporary folder. Several tests go through extract, which prepares a fresh
 * converter and writes PNG files into frames/; the others drive the converter directly. A
 * converter has to be prepared before it extracts, and one preparation serves one extraction.
 * prepare returns an optional error, so ASSERT_FALSE on it means success, whereas a Result is true
 * when it holds a value. The cropper test also replaces Qt's message handler for the whole process
 * and puts it back at its end.
 */
#include "KalvoCompanion/capture/MediaConverter.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

using kalvo::MediaConverter;
using testing_support::makeTestVideo;
using testing_support::runFfmpeg;

using Failure = MediaConverter::Failure;
constexpr int writeAndReturn
    = MediaConverter::FrameExportOptions::writeFiles | MediaConverter::FrameExportOptions::returnURLs;

class MediaConverterTest : public testing_support::TempDirTest {
protected:
    // Extraction doesn't create its output folder and fails without it, so tests that clear
    // frames/ make it again.
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(path("frames"))); }

    // Frames of `video` written as PNG into frames/.
    platform::Result<MediaConverter::ExportResult> extract(const QString& video,
        MediaConverter::MediaInfo* info = nullptr, std::optional<platform::MediaTime> until = std::nullopt,
        platform::Progress* progress = nullptr, MediaConverter::ProgressHandler handler = {},
        platform::CancelToken token = {})
    {
        // A new converter for each call, because a second extraction on the same one is refused.
        MediaConverter converter(MediaConverter::Options::imageSequence);
        converter.outputURL = path("frames");
        // A preparation error goes out through the same Result as an extraction error, so callers
        // check one place for both.
        if (auto error = converter.prepare(video))
            return *error;
        return converter.extractVideoFrames(
            writeAndReturn, QStringLiteral("png"), std::nullopt, until, info, progress, handler, token);
    }
};

TEST_F(MediaConverterTest, RotatedVideosComeOutAsPlayersShowThem)
{
    // 0.2 s at 25 frames per second makes the 5 frames expected below.
    ASSERT_TRUE(makeTestVideo(path("plain.mp4"), 0.2, QStringLiteral("160x96")));
    for (const int rotation : { 0, 90, 180, 270 }) {
        SCOPED_TRACE(rotation);
        const QString video = path(QStringLiteral("r%1.mp4").arg(rotation));
        // The stream is copied, not encoded again, so the clips differ only in their rotation tag.
        ASSERT_TRUE(runFfmpeg({ QStringLiteral("-i"), path("plain.mp4"), QStringLiteral("-c"), QStringLiteral("copy"),
            QStringLiteral("-metadata:s:v:0"), QStringLiteral("rotate=%1").arg(rotation), video }));
        const QString reference = path(QStringLiteral("ref%1.png").arg(rotation));
        // ffmpeg applies the rotation tag itself when it decodes, which makes its first frame the
        // picture to match.
        ASSERT_TRUE(
            runFfmpeg({ QStringLiteral("-i"), video, QStringLiteral("-frames:v"), QStringLiteral("1"), reference }));
        // Each round writes the same file names, so the previous rotation's frames have to go
        // first.
        QDir(path("frames")).removeRecursively();
        QDir().mkpath(path("frames"));

        MediaConverter::MediaInfo info;
        auto result = extract(video, &info);
        ASSERT_TRUE(result) << result.error().message.toStdString();
        // 90 and 270 swap the sides, 160 x 96 becoming 96 x 160.
        const bool sideways = rotation % 180 != 0;
        EXPECT_EQ(info.videoFrameWidth, sideways ? 96 : 160);
        EXPECT_EQ(info.videoFrameHeight, sideways ? 160 : 96);
        ASSERT_EQ(result.value().urls->size(), 5);
        const cv::Mat ours = cv::imread(result.value().urls->first().toStdString(), cv::IMREAD_COLOR);
        const cv::Mat theirs = cv::imread(reference.toStdString(), cv::IMREAD_COLOR);
        // PSNR needs pictures of equal size, so a mismatch has to end the test here.
        ASSERT_EQ(ours.size(), theirs.size());
        // The size can't tell 90 from 270 or 0 from 180; only the pixels show a turn the wrong
        // way. The limit leaves room for small differences in decoding and colour conversion.
        EXPECT_GT(cv::PSNR(ours, theirs), 35.0);
    }
}

TEST_F(MediaConverterTest, NamesUntilAndProgress)
{
    ASSERT_TRUE(makeTestVideo(path("clip.mp4"), 1.0));
    platform::Progress progress;
    std::vector<int64_t> reported;
    MediaConverter::MediaInfo info;
    // Frames every 0.04 s: the first later than 0.5 s is frame 13 (0.52 s), still exported.
    auto result = extract(path("clip.mp4"), &info, platform::MediaTime::make(300, 600), &progress,
        [&](const platform::Progress& p) { reported.push_back(p.completedUnitCount()); });
    ASSERT_TRUE(result) << result.error().message.toStdString();
    const QStringList urls = *result.value().urls;
    ASSERT_EQ(urls.size(), 14);
    EXPECT_EQ(QFileInfo(urls.first()).fileName(), QStringLiteral("000000.png"));
    EXPECT_EQ(QFileInfo(urls.last()).fileName(), QStringLiteral("000013.png"));
    EXPECT_TRUE(QFileInfo::exists(urls.last()));
    // The total is the limit in its own timescale: 300 units of 1/600 s.
    EXPECT_EQ(progress.totalUnitCount(), 300);
    // One report more than there are frames.
    ASSERT_EQ(reported.size(), 15u);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported[1], 24); // 0.04 s at timescale 600
    // Frame 13 lies at 0.52 s, which is 312 units, yet no report goes past the total of 300.
    EXPECT_EQ(reported.back(), 300);
    EXPECT_NEAR(info.videoTrackTimeRange.duration.seconds(), 1.0, 0.05);

    // Without a limit every frame is read and the total is the track's duration.
    QDir(path("frames")).removeRecursively();
    QDir().mkpath(path("frames"));
    platform::Progress whole;
    auto all = extract(path("clip.mp4"), nullptr, std::nullopt, &whole, [](const platform::Progress&) {});
    ASSERT_TRUE(all);
    // 1 s at 25 frames per second.
    EXPECT_EQ(all.value().urls->size(), 25);
    EXPECT_EQ(whole.completedUnitCount(), whole.totalUnitCount());
}

TEST_F(MediaConverterTest, OutputFlagsAndErrors)
{
    ASSERT_TRUE(makeTestVideo(path("clip.mp4"), 0.2));
    {
        MediaConverter converter(MediaConverter::Options::imageSequence);
        ASSERT_FALSE(converter.prepare(path("clip.mp4")));
        // No output folder is set, which is fine as long as writeFiles is absent. The list exists
        // but is empty, because only written files have paths to return.
        auto urlsOnly = converter.extractVideoFrames(MediaConverter::FrameExportOptions::returnURLs,
            QStringLiteral("png"), std::nullopt, std::nullopt, nullptr, nullptr, {});
        ASSERT_TRUE(urlsOnly);
        EXPECT_TRUE(urlsOnly.value().urls && urlsOnly.value().urls->isEmpty());
        EXPECT_FALSE(urlsOnly.value().images);
        // Flags of 0 ask for no output at all, so the refusal comes from the reader having been
        // used already.
        auto again
            = converter.extractVideoFrames(0, QStringLiteral("png"), std::nullopt, std::nullopt, nullptr, nullptr, {});
        ASSERT_FALSE(again);
        EXPECT_TRUE(MediaConverter::isFailure(again.error(), Failure::unableToStartAssetReader));
    }
    {
        MediaConverter converter(MediaConverter::Options::imageSequence);
        ASSERT_FALSE(converter.prepare(path("clip.mp4")));
        auto images = converter.extractVideoFrames(MediaConverter::FrameExportOptions::returnImages,
            QStringLiteral("gif"), std::nullopt, std::nullopt, nullptr, nullptr, {});
        ASSERT_TRUE(images) << "without writeFiles the type is not checked";
        ASSERT_EQ(images.value().images->size(), 5u);
        EXPECT_EQ(images.value().images->front().cols, 160);
    }
    // These cases use writeFiles, which is what makes the folder and the image type matter.
    const struct {
        const char* what;
        std::optional<QString> outputURL;
        QString type;
        Failure failure;
    } cases[] = {
        { "no output folder", std::nullopt, QStringLiteral("png"), Failure::outputURLIsNotSet },
        { "missing output folder", path("nowhere"), QStringLiteral("png"), Failure::outputDirectoryDoesNotExist },
        { "GIF", path("frames"), QStringLiteral("gif"), Failure::unsupportedOutputImageType },
    };
    for (const auto& c : cases) {
        MediaConverter converter(MediaConverter::Options::imageSequence);
        converter.outputURL = c.outputURL;
        // Preparing succeeds even with a missing or unset folder; the output is looked at only
        // when extraction begins.
        ASSERT_FALSE(converter.prepare(path("clip.mp4")));
        auto result
            = converter.extractVideoFrames(writeAndReturn, c.type, std::nullopt, std::nullopt, nullptr, nullptr, {});
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(MediaConverter::isFailure(result.error(), c.failure)) << c.what;
    }
    EXPECT_TRUE(QDir(path("frames")).isEmpty()) << "a refused type writes nothing";

    // A converter that was never prepared fails differently from one whose reader is used up.
    MediaConverter unprepared(MediaConverter::Options::imageSequence);
    auto missing
        = unprepared.extractVideoFrames(0, QStringLiteral("png"), std::nullopt, std::nullopt, nullptr, nullptr, {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(MediaConverter::isFailure(missing.error(), Failure::missingAssetReader));
}

TEST_F(MediaConverterTest, TrackSelectionAndAudioSettings)
{
    // Three video tracks and a 5.1 audio track.
    ASSERT_TRUE(runFfmpeg({ "-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25", "-f", "lavfi", "-i",
        "testsrc2=size=64x64:rate=25", "-f", "lavfi", "-i", "testsrc2=size=32x32:rate=25", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000", "-t", "0.2", "-map", "0:v", "-map", "1:v", "-map", "2:v", "-map", "3:a",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "6", path("multi.mp4") }));
    using O = MediaConverter::Options;
    // imageSequence takes precedence over audio and leaves just the video track. With audio and
    // video together the audio track comes first, and logging alone selects nothing.
    const struct {
        int64_t options;
        std::vector<platform::VideoFileReader::MediaType> selected;
    } cases[] = {
        { O::imageSequence, { platform::VideoFileReader::MediaType::video } },
        { O::imageSequence | O::audio, { platform::VideoFileReader::MediaType::video } },
        { O::audio, { platform::VideoFileReader::MediaType::audio } },
        { O::audio | O::video,
            { platform::VideoFileReader::MediaType::audio, platform::VideoFileReader::MediaType::video } },
        { O::logging, {} },
    };
    for (const auto& c : cases) {
        MediaConverter converter(c.options);
        ASSERT_FALSE(converter.prepare(path("multi.mp4")));
        // The list is set after every successful preparation, even when no track was selected.
        ASSERT_TRUE(converter.tracks);
        std::vector<platform::VideoFileReader::MediaType> kinds;
        for (const auto& track : *converter.tracks)
            kinds.push_back(track.mediaType);
        // Comparing the vectors checks the order as well as the kinds.
        EXPECT_EQ(kinds, c.selected) << c.options;
        for (const auto& track : *converter.tracks) {
            if (track.mediaType == platform::VideoFileReader::MediaType::video) {
                // The three video tracks differ in size, so 64 x 64 or 32 x 32 here would mean
                // that a later one was taken.
                EXPECT_EQ(track.naturalSize, QSize(160, 96)) << "the first video track";
            }
        }
        if (c.options == O::audio) {
            ASSERT_TRUE(converter.audioEncodingSettings);
            EXPECT_EQ(converter.audioEncodingSettings->value("AVNumberOfChannelsKey").toUInt(), 2u) << "downmixed";
            // Preparing for audio alone succeeds, but there is no video output to take frames
            // from, so the failure comes at this point.
            auto frames = converter.extractVideoFrames(
                0, QStringLiteral("png"), std::nullopt, std::nullopt, nullptr, nullptr, {});
            ASSERT_FALSE(frames);
            EXPECT_TRUE(MediaConverter::isFailure(frames.error(), Failure::unableToGetAssetReaderOutput));
        }
    }
    MediaConverter converter(0);
    // The tag is stored with its lowest byte first. The expected array is given its length because
    // it contains zero bytes, at which a plain C string would end.
    EXPECT_EQ(converter.makeAudioSettings(std::nullopt, 1).value("AVChannelLayoutKey").toByteArray().left(4),
        QByteArray("\x01\x00\x64\x00", 4))
        << "mono layout tag";
    // Zero channels are passed on as zero and not raised to one.
    EXPECT_EQ(converter.makeAudioSettings(std::nullopt, 0).value("AVNumberOfChannelsKey").toUInt(), 0u);
}

TEST_F(MediaConverterTest, TruncatedVideoIsNotReadableAndCancelKeepsWrittenFrames)
{
    ASSERT_TRUE(makeTestVideo(path("clip.mp4"), 1.0));
    QFile full(path("clip.mp4"));
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    QFile cut(path("cut.mp4"));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(full.read(full.size() / 2));
    // Closing flushes the written bytes, so the readers below see the complete half.
    cut.close();
    EXPECT_TRUE(platform::VideoFileReader::hasUsableVideo(path("clip.mp4")));
    EXPECT_FALSE(platform::VideoFileReader::hasUsableVideo(path("cut.mp4")));
    EXPECT_FALSE(platform::VideoFileReader::hasUsableVideo(path("missing.mp4")));
    auto truncated = extract(path("cut.mp4"));
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(MediaConverter::isFailure(truncated.error(), Failure::assetIsNotReadable));

    // extract takes the token by value, while the handler cancels this one. The test relies on
    // copies sharing one cancelled state.
    platform::CancelToken token;
    platform::Progress progress;
    int frames = 0;
    auto cancelled = extract(
        path("clip.mp4"), nullptr, std::nullopt, &progress,
        [&](const platform::Progress&) {
            if (++frames == 3)
                token.cancel();
        },
        token);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(MediaConverter::isCancellation(cancelled.error()));
    // The third report cancels, and the three frames written by then stay on disk; a fourth is not
    // begun.
    EXPECT_EQ(QDir(path("frames")).entryList(QDir::Files).size(), 3);
}

// Qt takes a plain function as message handler, which can't capture anything, so the list is
// reached through this pointer. While it is null, messages are dropped.
QStringList* capturedMessages = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (capturedMessages)
        capturedMessages->append(message);
}

TEST_F(MediaConverterTest, CropperCutsFromTheLowerLeftAndSetsTheEncodingSize)
{
    // The lower-left quarter-height band is red, everything else blue (BGRA).
    auto frame = platform::PixelBuffer::create(1920, 1080, platform::PixelFormat::bgra32);
    // The matrix wraps the buffer's own memory, so painting the view paints the frame. The row
    // length is passed in because rows may be padded.
    cv::Mat view(1080, 1920, CV_8UC4, frame->data(), size_t(frame->bytesPerRow()));
    view.setTo(cv::Scalar(255, 0, 0, 255));
    // OpenCV counts rows from the top: the lowest quarter of 1080 rows begins at 810 and is 270
    // high. Half of 1920 is 960.
    view(cv::Rect(0, 810, 960, 270)).setTo(cv::Scalar(0, 0, 255, 255));
    // The rectangle is in fractions of the frame with its origin at the lower left, so y = 0 means
    // the bottom edge.
    MediaConverter::VideoCropper band(QRectF(0, 0, 0.5, 0.25));
    auto cut = band.crop(frame);
    ASSERT_TRUE(cut);
    EXPECT_EQ(QSize(cut.value()->width(), cut.value()->height()), QSize(960, 270));
    const cv::Mat out(270, 960, CV_8UC4, cut.value()->data(), size_t(cut.value()->bytesPerRow()));
    cv::Mat blue;
    cv::extractChannel(out, blue, 0);
    // Channel 0 is blue, which is 0 in the red band and 255 elsewhere. A cut placed one row too
    // high would bring in 960 nonzero pixels.
    EXPECT_EQ(cv::countNonZero(blue), 0) << "only the red band, nothing from above it";
    EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(out.at<cv::Vec4b>(269, 959), cv::Vec4b(0, 0, 255, 255));

    // Half of each side is 960 x 540, which is then scaled to the requested 480 x 270.
    MediaConverter::VideoCropper half(QRectF(0.25, 0.25, 0.5, 0.5), QSizeF(480, 270));
    auto scaled = half.crop(frame);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(QSize(scaled.value()->width(), scaled.value()->height()), QSize(480, 270));

    ASSERT_TRUE(makeTestVideo(path("wide.mp4"), 0.1, QStringLiteral("1920x1080")));
    QStringList messages;
    capturedMessages = &messages;
    const auto previous = qInstallMessageHandler(captureMessage);
    // 1920 x 0.5 is 960, or 60 x 16, so no advice is due. 1920 x 0.33 is 633.6 and comes out as
    // 634, which 16 doesn't divide.
    const struct {
        double fraction;
        qint64 width;
        bool advice;
    } cases[] = { { 0.5, 960, false }, { 0.33, 634, true } };
    for (const auto& c : cases) {
        // Otherwise messages from the previous case would be counted again.
        messages.clear();
        MediaConverter converter(MediaConverter::Options::video | MediaConverter::Options::logging);
        converter.videoCropper = std::make_shared<MediaConverter::VideoCropper>(QRectF(0, 0, c.fraction, 1));
        ASSERT_FALSE(converter.prepare(path("wide.mp4")));
        ASSERT_TRUE(converter.videoEncodingSettings);
        EXPECT_EQ(converter.videoEncodingSettings->value("AVVideoWidthKey").toLongLong(), c.width);
        EXPECT_EQ(messages.filter(QStringLiteral("Video width %1 is not divisible by 16").arg(c.width)).size(),
            c.advice ? 1 : 0);
    }
    // The earlier handler returns first, then the pointer is cleared, because messages ends with
    // this function and must not be reachable afterwards.
    qInstallMessageHandler(previous);
    capturedMessages = nullptr;
}

} // namespace
