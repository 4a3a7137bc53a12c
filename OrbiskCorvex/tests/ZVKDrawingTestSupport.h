#pragma once

#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"

#include <QImage>

#include <array>
#include <memory>
#include <vector>

namespace drawingtest {

inline void onVideo(const std::function<void()>& work)
{
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(work);
}

// A canvas at scale 1 without a parent: no display link drives it, tests force its passes.
inline std::unique_ptr<ZVKDrawingCanvasRenderableView> makeCanvas(int width, int height, float scale = 1)
{
    return std::make_unique<ZVKDrawingCanvasRenderableView>(QRect(0, 0, width, height), scale);
}

// BGRA bytes of a premultiplied pixel, as r, g, b, a.
inline std::array<int, 4> rgba(const QImage& image, int x, int y)
{
    const uchar* p = image.constScanLine(y) + x * 4;
    return { p[2], p[1], p[0], p[3] };
}

// The buffer the composer would take now: the temporary one once two buffers exist.
inline QImage composedImage(ZVKDrawingCanvasRenderableView& canvas)
{
    canvas.performRenderWithCompletion([](bool) {});
    auto context = canvas.offscreenContext();
    if (!context || !context->pixelBuffer())
        return {};
    auto* buffer = context->pixelBuffer();
    return QImage(buffer->baseAddress(), buffer->width(), buffer->height(), buffer->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied)
        .copy();
}

// Records what an instrument reports.
struct Recorder : ZVKDrawingInstrumentDelegate {
    void instrumentDidStartDrawing(ZVKDrawingInstrument*) override { events.push_back("start"); }
    void instrumentDidStopDrawing(ZVKDrawingInstrument*) override { events.push_back("stop"); }
    void instrumentDidDrawAtPoint(ZVKDrawingInstrument*, platform::Point point) override { points.push_back(point); }
    void instrumentDidDrawContent(ZVKDrawingInstrument*, const ZVKDictionary& content) override
    {
        contents.push_back(content);
    }
    std::vector<std::string> events;
    std::vector<platform::Point> points;
    std::vector<ZVKDictionary> contents;
};

// A display link the test ticks by hand.
struct ManualLink : ZVKDisplayLinkSource {
    void setHandler(std::function<void(const ZVKTimeStamp&)> h) override { handler = std::move(h); }
    void setIsRunning(bool r) override { running = r; }
    bool isRunning() const override { return running; }
    platform::MediaTime nominalRefreshPeriod() const override { return {}; }
    void tick(std::int64_t hostTime)
    {
        ZVKTimeStamp time;
        time.hostTime = hostTime;
        if (handler)
            handler(time);
    }
    std::function<void(const ZVKTimeStamp&)> handler;
    bool running = false;
};

inline std::shared_ptr<ZVKDisplayLinkManager> manualManager(ManualLink*& link)
{
    auto source = std::make_unique<ManualLink>();
    link = source.get();
    return ZVKDisplayLinkManager::create(std::move(source), [] { return std::chrono::steady_clock::now(); });
}

} // namespace drawingtest
