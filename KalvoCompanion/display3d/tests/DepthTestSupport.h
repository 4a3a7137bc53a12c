#pragma once

// What the depth tests share: waiting on the event loop, an accessory, and the real depth
// pipeline made small. Includers define KALVO_DISPLAY3D_MODELS_DIR (the tiny depth models).

#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/display3d/depth/DepthPipelineHandler.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kalvo::depth_testing {

// Runs the event loop until `condition` holds or `ms` pass; sleeps a little between rounds, as the
// work waited for runs on other threads.
template <class Condition> bool waitFor(Condition condition, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline VeyraDevice veyraDevice(VeyraDevice::Version version = VeyraDevice::Version::v1)
{
    return VeyraDevice { DisplayInfo { 3, "DP-3", "Veyra" }, version };
}

// The real pipeline (EGL, llvmpipe here; the tiny depth model) with a coarse mesh. `beforeScene`
// runs first on the build's thread.
inline DepthPipelineHandler::Components tinyDepthComponents(
    int verticesPerSide = 24, std::function<void()> beforeScene = {})
{
    auto components
        = DepthPipelineHandler::Components::standard(platform::ml::ModelStore({ KALVO_DISPLAY3D_MODELS_DIR }));
    components.makeScene = [verticesPerSide, beforeScene](const std::shared_ptr<GlContext>& context, QSize size) {
        if (beforeScene)
            beforeScene();
        auto scene = std::make_shared<HoloPersonMeshScene>(
            context, size.width(), size.height(), false, verticesPerSide, 0.128125f);
        scene->print = nullptr;
        scene->setup();
        return std::static_pointer_cast<HoloPersonScene>(scene);
    };
    return components;
}

} // namespace kalvo::depth_testing
