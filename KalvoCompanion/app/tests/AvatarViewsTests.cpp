// The companion's face as a user sees it in the built program, in the compact circle and in the
// expanded window: her whole face is in view, and while she answers the pixels her lip-sync
// changes lie on the face rectangle the program prepared, as the view shows it, and centre on her
// lips.
#include "KalvoCompanion/app/tests/VoiceCallFixture.h"
#include "KalvoCompanion/avatar/AvatarCache.h"
#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/avatar/DepthRendering.h"
#include "KalvoCompanion/avatar/FrameData.h"
#include "KalvoCompanion/avatar/tests/ViewPlacement.h"
#include "platform/core/Json.h"
#include "platform/core/PixelFormat.h"

#include <QImage>
#include <QPainter>
#include <QThread>

#include <cmath>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

std::string describe(const QRectF& r)
{
    return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

class AvatarViewsTest : public VoiceCallTest {
protected:
    // The face rectangle the program's lip-sync cache holds (the mean of its crops, pixels of the
    // frames) and the size of the frames.
    bool readTheCache()
    {
        QDirIterator found(path(QStringLiteral("cache")), { QStringLiteral("frames_data.json") }, QDir::Files,
            QDirIterator::Subdirectories);
        while (found.hasNext()) {
            const QString index = found.next();
            QFile file(index);
            const auto crops = file.open(QIODevice::ReadOnly) ? decodeCropIndex(file.readAll()) : std::nullopt;
            if (!crops || crops->empty())
                continue;
            QRectF sum;
            for (const QRectF& crop : *crops)
                sum = QRectF(
                    sum.x() + crop.x(), sum.y() + crop.y(), sum.width() + crop.width(), sum.height() + crop.height());
            const double n = double(crops->size());
            face = QRectF(sum.x() / n, sum.y() / n, sum.width() / n, sum.height() / n);
            firstFrame = QImage(QFileInfo(index).dir().filePath(QStringLiteral("../frames/000000.jpg")))
                             .convertToFormat(QImage::Format_RGB32);
            frame = firstFrame.size();
            return !firstFrame.isNull();
        }
        return false;
    }
    // Her lips in the video, as the service describes them.
    bool readHerMouth()
    {
        QFile file(path(QStringLiteral("state/kalvo-companion-local/companion.json")));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const auto box
            = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false).value("mouth", nlohmann::json());
        if (!box.is_array() || box.size() != 4)
            return false;
        mouth = QRectF(box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>());
        return true;
    }

    // The pixel size the main player view last took, from its debug line, when `width` wide.
    std::optional<QSize> playerSize(int width)
    {
        static const QRegularExpression line(
            QStringLiteral("AvatarPlayerView: Drawable size will change to: (\\d+)x(\\d+)\\."));
        std::optional<QSize> size;
        for (auto it = line.globalMatch(QString::fromUtf8(output())); it.hasNext();) {
            const auto match = it.next();
            if (match.captured(1).toInt() == width)
                size = QSize(width, match.captured(2).toInt());
        }
        return size;
    }

    QImage grabImage(const QRect& region)
    {
        const auto frames = grab(region, 1, true);
        if (frames.isEmpty())
            return {};
        return QImage(reinterpret_cast<const uchar*>(frames[0].constData()), region.width(), region.height(),
            region.width() * 3, QImage::Format_RGB888)
            .copy();
    }

    // She is asked something and answers: while she speaks, the frames of `view` (screen pixels)
    // that change near her face change only on the face rectangle as the view shows it, and
    // their changes centre on her lips. `crops` are the crops the view's rules may give it.
    void answerStaysOnHerFace(
        const QString& name, const QRect& view, const std::vector<std::optional<QRectF>>& crops, int answer)
    {
        SCOPED_TRACE(name.toStdString());
        raise(QStringLiteral("Kalvo Companion"), m_window);
        const QImage still = grabImage(view);
        ASSERT_FALSE(still.isNull());
        // The view shows her frame through a crop its rules give.
        const auto crop = shownCrop(still, crops);
        ASSERT_TRUE(crop) << "the view shows none of the crops its rules give";
        const QRectF shown = testing_support::rectInView(face, frame, QSizeF(view.size()), *crop);
        const QRectF lips = testing_support::rectInView(mouth, frame, QSizeF(view.size()), *crop);
        // Her whole face is in view (the expanded window shows the whole frame).
        EXPECT_TRUE(QRectF(QPointF(0, 0), QSizeF(view.size())).contains(shown))
            << "face shown at " << describe(shown) << " in a view of " << view.width() << " x " << view.height();
        // Only what lies near her face counts: the window's controls may change meanwhile.
        const QRect near = shown.adjusted(-shown.width(), -shown.height(), shown.width(), shown.height())
                               .toAlignedRect()
                               .intersected(QRect(QPoint(0, 0), view.size()));
        // Scaling blends a pixel or two across the rectangle's edges.
        const QRectF allowed = shown.adjusted(-3, -3, 3, 3);

        const auto speech = testing_support::spokenText(QStringLiteral("Hello Astra. Tell me about the moon."), 48000);
        ASSERT_TRUE(speech);
        testing::MicrophoneVoice voice(testing::MicrophoneVoice::pipe(), speech->bytes());
        ASSERT_TRUE(waitUntil([&] { return output().count("live session: answered") >= answer; }, 90s)) << log();
        voice.fallSilent();
        int lipSynced = 0;
        waitUntil(
            [&] {
                raise(QStringLiteral("Kalvo Companion"), m_window);
                for (const QByteArray& pixels : grab(view, 12, true)) {
                    const QImage seen(reinterpret_cast<const uchar*>(pixels.constData()), view.width(), view.height(),
                        view.width() * 3, QImage::Format_RGB888);
                    const auto changes = testing_support::viewChanges(still, seen, allowed, near);
                    if (changes.inside + changes.outside < 20)
                        continue;
                    ++lipSynced;
                    EXPECT_EQ(changes.outside, 0)
                        << "changed " << describe(changes.bounds) << ", face shown at " << describe(shown);
                    // On her lips: a few pixels of scaling aside, no farther off than a quarter of
                    // their height (the opening the stand-in model draws is an oval round them).
                    const QPointF off = changes.centroid - lips.center();
                    EXPECT_TRUE(
                        std::abs(off.x()) <= 0.15 * lips.width() + 2 && std::abs(off.y()) <= 0.25 * lips.height() + 2)
                        << "the opening centres on " << changes.centroid.x() << ", " << changes.centroid.y()
                        << ", her lips are shown at " << describe(lips);
                }
                return lipSynced >= 4 || HasFailure();
            },
            40s);
        EXPECT_GE(lipSynced, 4) << "her lips did not move\n" << log();
    }

    // Of the crops given, the one the view shows `still` (pixels of a `view`-sized grab) through:
    // the first frame drawn as the image view draws it comes closest. Fails when none comes close.
    std::optional<std::optional<QRectF>> shownCrop(const QImage& still, const std::vector<std::optional<QRectF>>& crops)
    {
        std::optional<std::optional<QRectF>> best;
        double bestError = 12; // grey levels on average; a wrong crop is far off
        for (const auto& crop : crops) {
            const QRectF c = crop.value_or(QRectF(0, 0, 1, 1));
            const QRectF source(
                c.x() * frame.width(), c.y() * frame.height(), c.width() * frame.width(), c.height() * frame.height());
            const QRectF target = testing_support::rectInView(source, frame, QSizeF(still.size()), crop);
            QImage drawn(still.size(), QImage::Format_RGB32);
            drawn.fill(Qt::black);
            QPainter painter(&drawn);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, firstFrame, source);
            painter.end();
            // The circle's inside (the compact view is a circle; the expanded one has no corners to spare).
            const QPointF centre(still.width() / 2.0, still.height() / 2.0);
            const double radius = 0.45 * std::min(still.width(), still.height());
            double sum = 0;
            int count = 0;
            for (int y = 0; y < still.height(); y += 2) {
                for (int x = 0; x < still.width(); x += 2) {
                    if (std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y()) > radius)
                        continue;
                    sum += std::abs(qGray(still.pixel(x, y)) - qGray(drawn.pixel(x, y)));
                    ++count;
                }
            }
            if (count > 0 && sum / count < bestError) {
                bestError = sum / count;
                best = crop;
            }
        }
        return best;
    }

    QRect m_window;
    QRectF face;
    QSize frame;
    QImage firstFrame;
    QRectF mouth;
};

TEST_F(AvatarViewsTest, HerLipSyncStaysOnHerFaceInTheCompactAndTheExpandedView)
{
    testing_support::ExtraSink sink("avatar_views_speaker");
    m_environment.insert(QStringLiteral("PULSE_SINK"), QString::fromStdString(sink.name));
    // The player view's size, for the expanded view's place under the window's menu bar.
    m_environment.insert(
        QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("com.orbisk.KalvoCompanion.AvatarPlayerView.debug=true"));
    const auto companion = signInAndOpenTheCompanion();
    ASSERT_TRUE(companion);
    m_window = *companion;
    ASSERT_TRUE(waitForOutput("Lip-sync model:", 240s)) << log();
    ASSERT_TRUE(readTheCache()) << "no lip-sync cache under " << path().toStdString();
    ASSERT_TRUE(readHerMouth());

    const auto call = button(m_window, QColor(255, 68, 58));
    ASSERT_TRUE(call) << "no call button\n" << log();
    click(*call);
    ASSERT_TRUE(waitForOutput("live session: ready", 60s)) << log();
    // The pointer away: the hover controls fade out.
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("790") });
    QThread::msleep(800);

    // Compact: a 200-point circle in the middle of the window, cropped around her face: around the
    // lip-sync face rectangle, or around the face found in her frames when the view took its crop
    // before the lip-sync crops were made (both normalised, origin bottom left).
    const QRectF lipSyncFace(face.x() / frame.width(), 1 - face.bottom() / frame.height(), face.width() / frame.width(),
        face.height() / frame.height());
    const auto detected = AvatarCache::detectFaceRect(*makePixelBuffer(firstFrame, platform::PixelFormat::bgra32));
    ASSERT_TRUE(detected) << detected.error().message.toStdString();
    const QRect circle(m_window.center() - QPoint(99, 99), QSize(200, 200));
    answerStaysOnHerFace(QStringLiteral("compact"), circle,
        { avatarCropRect(lipSyncFace, std::nullopt), avatarCropRect(std::nullopt, detected.value()) }, 1);
    if (HasFatalFailure())
        return;

    // She writes once after her first answer: her writer's window opens over her a little later.
    // Raising her window over it below keeps it out of the expanded view's pixels.
    EXPECT_TRUE(waitUntil([&] { return window(QStringLiteral("The Planets Of The Solar System")).has_value(); }, 60s))
        << "her writer's window did not open\n"
        << log();

    // Expanded (a double click on her, raised over her writer's window): the whole frame fills
    // the view.
    ASSERT_TRUE(waitUntil(
        [&] {
            raise(QStringLiteral("Kalvo Companion"), m_window);
            xdotool({ QStringLiteral("mousemove"), QString::number(m_window.center().x()),
                QString::number(m_window.center().y()), QStringLiteral("sleep"), QStringLiteral("0.4"),
                QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("1") });
            return waitUntil(
                [&] {
                    const auto expanded = window(QStringLiteral("Kalvo Companion"));
                    if (!expanded || expanded->width() <= 600)
                        return false;
                    m_window = *expanded;
                    return true;
                },
                5s);
        },
        30s))
        << log();
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("790") });
    std::optional<QSize> player;
    ASSERT_TRUE(waitUntil([&] { return (player = playerSize(m_window.width())).has_value(); }, 10s)) << log();
    QThread::msleep(800);
    const QRect view(m_window.left(), m_window.bottom() + 1 - player->height(), player->width(), player->height());
    answerStaysOnHerFace(QStringLiteral("expanded"), view, { std::nullopt }, 2);
}

} // namespace
} // namespace kalvo
