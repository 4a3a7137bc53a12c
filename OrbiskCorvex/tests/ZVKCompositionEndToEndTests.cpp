// The whole chain under the test display: an input pushed at 30 Hz through the mixer, the
// mixer-output view, a PDF page and a movie composed into passes 0 and 1, checked against a CPU
// reference of the scene at probe points.
#include "OrbiskCorvex/core/views/ZVKBlendoraOutputRenderableView.h"
#include "OrbiskCorvex/core/views/ZVKPDFRenderableView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"
#include "OrbiskCorvex/core/views/ZVKVideoRenderableView.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

using namespace viewtest;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;

// A display link source driven by hand: a tick happens only when the test calls fire(), and it is
// dropped unless a handler is set and the source is running.
class Ticks : public ZVKDisplayLinkSource {
public:
    void setHandler(std::function<void(const ZVKTimeStamp&)> handler) override { m_handler = std::move(handler); }
    void setIsRunning(bool running) override { m_running = running; }
    bool isRunning() const override { return m_running; }
    platform::MediaTime nominalRefreshPeriod() const override { return platform::MediaTime::make(1, 60); }
    void fire()
    {
        if (m_handler && m_running)
            m_handler(ZVKTimeStamp {});
    }

private:
    std::function<void(const ZVKTimeStamp&)> m_handler;
    bool m_running = false;
};

// QRect's right() and bottom() are the last pixels inside, so the loops include them: x 40 with
// width 80 fills 40 to 119. Nothing is clipped here, so the rectangle must lie within the image.
void fillRect(cpuref::Image& image, QRect rect, cpuref::Color color)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            image.at(x, y) = color;
}

// Allows 3 steps of 255 per channel, alpha included, for rounding in the conversions and blending.
bool near(const cpuref::Color& a, const cpuref::Color& b)
{
    for (int i = 0; i < 4; ++i)
        if (std::abs(a[i] - b[i]) > 3.0f / 255)
            return false;
    return true;
}

} // namespace

struct ZVKCompositionEndToEnd : testing_support::TempDirTest { };

TEST_F(ZVKCompositionEndToEnd, PdfMovieAndMixerOutputComposeIntoTwoPasses)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    // A page of 200 x 150 points: red with a blue top-left quarter.
    {
        // The inner scope ends the painter and then the writer, so the file is complete before it
        // is loaded. At 72 dots per inch one painter unit is one point, so 200 x 150 covers the
        // page.
        QPdfWriter writer(path("page.pdf"));
        writer.setPageSize(QPageSize(QSizeF(200, 150), QPageSize::Point));
        writer.setPageMargins({});
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.fillRect(QRect(0, 0, 200, 150), Qt::red);
        painter.fillRect(QRect(0, 0, 100, 75), Qt::blue);
    }
    QPdfDocument document;
    ASSERT_EQ(document.load(path("page.pdf")), QPdfDocument::Error::None);
    // A black movie (luma 16 is black in video range).
    ASSERT_TRUE(testing_support::runFfmpeg({ "-f", "lavfi", "-i", "color=c=black:s=64x36:r=10:d=1", "-c:v", "libx264",
        "-pix_fmt", "yuv420p", path("black.mp4") }));

    auto mixer = ZVKBlendora::initWithOutputVideoSize({ kWidth, kHeight }, mixertest::floatFormat());
    ASSERT_NE(mixer, nullptr);
    auto input = mixertest::TestInput::make(true, false);
    auto audio = mixertest::TestInput::make(false, true);
    audio->source = std::make_shared<mixertest::ConstantSource>(mixertest::floatFormat(), 0);
    mixer->setMasterVideoInput(input);
    mixer->setActiveVideoInputs({ input });
    mixer->setMasterAudioInput(audio);
    mixer->setActiveAudioStreamInputs({ audio });

    // Declared after the document, so it is destroyed first; the PDF view inside it holds a plain
    // pointer to that document.
    auto capture = captureView(kWidth, kHeight);
    auto* output = new ZVKBlendoraOutputRenderableView(capture.get(), mixer);
    output->setGeometry(0, 0, kWidth, kHeight);
    // The value is a bit mask of passes: 3 is passes 0 and 1, 1 is pass 0 alone, and 2 is pass 1
    // alone.
    output->setPresentOnRenderingPasses(3);
    auto* pdf = new ZVKPDFRenderableView(capture.get());
    pdf->setGeometry(20, 20, 120, 90);
    pdf->pdfView()->setDocument(&document);
    // The page 80 pixels wide: centred in the view, at its top.
    const double resolution = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 72.0;
    // At 96 dots per inch the resolution is 1.333, a 200 point page is 266.7 pixels wide, and a
    // zoom of 0.3 makes it 80 x 60.
    pdf->pdfView()->setZoomFactor(80.0 / (200 * resolution));
    pdf->setPresentOnRenderingPasses(1);
    auto source = std::make_unique<Ticks>();
    // Taken before the move, since the display link then owns the source; the pointer is usable
    // only while the link keeps it.
    Ticks* ticks = source.get();
    // This clock moves on one second with each reading, so link timing does not depend on how fast
    // the test runs.
    auto displayLink = ZVKDisplayLinkManager::create(std::move(source),
        [now = std::chrono::steady_clock::time_point()]() mutable { return now += std::chrono::seconds(1); });
    auto* movie = new ZVKVideoRenderableView(capture.get(), QUrl::fromLocalFile(path("black.mp4")), displayLink);
    movie->setGeometry(180, 20, 120, 90);
    movie->setPresentOnRenderingPasses(2);
    capture->show();
    ticks->fire();

    auto composer = ZVKRenderableViewsComposer::initWithBlendora(mixer, capture.get());
    ASSERT_NE(composer, nullptr);
    composer->setRenderingPasses(2);
    auto listener = std::make_shared<RecordingListener>();
    composer->addListener(listener);
    // The listener is attached and the composer running before the mixer starts, so the first
    // output is not missed.
    composer->setRunning(true);
    ASSERT_TRUE(mixer->start());

    // The input pushes at 30 Hz while main keeps scheduling the views.
    struct Pusher {
        std::atomic<bool> pushing { true };
        std::thread thread;
        // Destroying a joinable thread ends the process, so leaving the test early must still stop
        // and join it. Being declared after the input, this object also goes before the input its
        // thread uses.
        ~Pusher()
        {
            pushing = false;
            if (thread.joinable())
                thread.join();
        }
    } pusher;
    pusher.thread = std::thread([&] {
        // The arguments are in blue, green, red order; the reference below has red 20, green 50
        // and blue 200.
        auto frame = mixertest::solidFrame(kWidth, kHeight, 200, 50, 20);
        input->setFrame(frame);
        while (pusher.pushing) {
            input->pushPixelBuffer(frame.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });

    // The CPU reference of each pass: the mixer's colour, the page (blue quarter, red rest, the
    // view's area beside the page left clear) in pass 0, the black movie in pass 1.
    const cpuref::Color mixerColour { 20 / 255.0f, 50 / 255.0f, 200 / 255.0f, 1 };
    cpuref::Image pass0(kWidth, kHeight, mixerColour), pass1(kWidth, kHeight, mixerColour);
    // The page is centred in a view 120 wide at x 20, so it starts at 20 + (120 - 80) / 2 = 40.
    // Blue is filled second because it overlaps the red.
    fillRect(pass0, QRect(40, 20, 80, 60), { 1, 0, 0, 1 });
    fillRect(pass0, QRect(40, 20, 40, 30), { 0, 0, 1, 1 });
    fillRect(pass1, QRect(180, 20, 120, 90), { 0, 0, 0, 1 });
    // In order: background, blue quarter, red part, left and right of the page inside its view,
    // movie centre, background. Each point is checked in both passes, so the page showing up in
    // pass 1, or the movie in pass 0, is a mismatch too.
    const QPoint probes[] = { { 5, 5 }, { 50, 30 }, { 100, 70 }, { 25, 100 }, { 130, 30 }, { 240, 65 }, { 310, 170 } };
    auto mismatches = [&](const RecordingListener::Frame& frame) {
        const auto& expected = frame.pass == 0 ? pass0 : pass1;
        std::string report;
        for (const QPoint& p : probes) {
            const auto& c = frame.image.at(p.x(), p.y());
            const auto& e = expected.at(p.x(), p.y());
            if (!near(c, e))
                report += "pass " + std::to_string(frame.pass) + " at " + std::to_string(p.x()) + ","
                    + std::to_string(p.y()) + ": " + std::to_string(int(c[0] * 255)) + " "
                    + std::to_string(int(c[1] * 255)) + " " + std::to_string(int(c[2] * 255)) + " "
                    + std::to_string(int(c[3] * 255)) + "\n";
        }
        return report;
    };
    // Once the views have rendered, a mixer frame gives pass 0 then pass 1, both as the reference.
    std::optional<RecordingListener::Frame> previous;
    std::string lastReport = "no frames";
    auto composedBoth = [&] {
        for (auto& frame : listener->takeFrames()) {
            if (frame.pass == 1 && previous && previous->pass == 0) {
                // A mismatching pair is not a failure yet, as the views may still be rendering;
                // its report is kept in case the wait runs out.
                lastReport = mismatches(*previous) + mismatches(frame);
                if (lastReport.empty())
                    return true;
            }
            previous = std::move(frame);
        }
        return false;
    };
    // Waiting this way keeps the main thread's events running, which the views need in order to
    // render.
    const bool composed = QTest::qWaitFor(composedBoth, 20000);
    EXPECT_TRUE(composed) << lastReport;

    pusher.pushing = false;
    // Joining here leaves the thread no longer joinable, so the destructor skips its own join.
    // Input stops first, then the composer, then the mixer that feeds it.
    pusher.thread.join();
    composer->setRunning(false);
    mixer->pause();
}
