/*
 * Checks how the depth pipeline is built, shared, cancelled and outlived, and how the client and
 * the follower react to devices, settings and levels. Requests go to DepthPipelineHandler, which
 * runs the steps supplied by Factory and answers through callbacks. Holding Factory's scene step
 * lets a test add requests, cancel or destroy the handler at a known point in the build. The usual
 * order is hold, request, wait for started, act, release and then wait for the answers.
 */
#include "KalvoCompanion/display3d/depth/DepthPipelineHandler.h"
#include "KalvoCompanion/display3d/depth/DepthRenderingDecision.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"
#include "KalvoCompanion/display3d/tests/DepthTestSupport.h"
#include "KalvoCompanion/shell/SettingsManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace kalvo {
namespace {

using depth_testing::waitFor;
using Failure = DepthPipelineHandler::Failure;

// Components without GL: a maths-only scene whose making can be held back.
struct Factory {
    // Guards hold and sceneStarted, which the build and the test both use while the build runs.
    // The tests read scenes and lastSize without it, so they do that only when no scene step is
    // running or the step is parked in its wait.
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool sceneStarted = false;
    int scenes = 0;
    QSize lastSize;
    bool failContext = false;
    int spacingWrites = 0;
    // Atomic because the renderer step counts without taking the mutex.
    std::atomic<int> renderers = 0;

    // The steps capture this, so the Factory has to outlive any build that uses them. The tests
    // declare it before the handler, which is therefore destroyed first.
    DepthPipelineHandler::Components components()
    {
        DepthPipelineHandler::Components c;
        c.makeContext = [this]() -> platform::Result<std::shared_ptr<GlContext>> {
            if (failContext)
                return DepthPipelineHandler::error(Failure::missingGlContext);
            // A null context still counts as success here, since the scene and renderer steps
            // ignore it. Only the error above makes the context step fail.
            return std::shared_ptr<GlContext>();
        };
        c.makeScene = [this](const std::shared_ptr<GlContext>&, QSize size) {
            std::unique_lock lock(mutex);
            ++scenes;
            lastSize = size;
            // Set before the wait, so a test that sees started() knows the build is inside this
            // step and stays there while hold is true.
            sceneStarted = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold; });
            auto scene = std::make_shared<HoloPersonScene>(nullptr, size.width(), size.height());
            // The hook is attached after construction, so output from the constructor is not
            // counted. The client test takes a rise in this counter as the sign that camera
            // positions were rebuilt.
            scene->print = [this](const std::string&) { ++spacingWrites; };
            return scene;
        };
        // Counting matters more than the null result: this step comes after the scene, so the
        // count tells whether a build went on past it.
        c.makeRenderer = [this](const std::shared_ptr<GlContext>&, QSize) {
            ++renderers;
            return std::shared_ptr<HoloOutputRenderer>();
        };
        c.makeCameraProcessing = [] { return std::shared_ptr<CameraProcessingPipeline>(); };
        return c;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    bool started()
    {
        std::lock_guard lock(mutex);
        return sceneStarted;
    }
};

VeyraDevice device(VeyraDevice::Version version)
{
    return depth_testing::veyraDevice(version);
}

TEST(DepthPipelineHandler, OneBuildAnswersEveryRequestInOrder)
{
    Factory factory;
    // Set before the request, or the build could run through before the second request is made.
    factory.hold = true;
    DepthPipelineHandler handler(factory.components());
    std::vector<std::pair<int, std::shared_ptr<DepthPipeline>>> answers;
    handler.requestPipeline(
        device(VeyraDevice::Version::v1), [&](const auto& r) { answers.emplace_back(1, r.value()); });
    ASSERT_TRUE(waitFor([&] { return factory.started(); }));
    // Arrives while the first build is held in the scene step, so it has to join that build
    // instead of starting one. The scene count of 1 below confirms it.
    handler.requestPipeline(
        device(VeyraDevice::Version::v1), [&](const auto& r) { answers.emplace_back(2, r.value()); });
    EXPECT_TRUE(handler.isPreparing());
    factory.release();
    ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }));
    EXPECT_EQ(factory.scenes, 1);
    // A v1 device gets a 960 square scene. The tests below expect 800 for v0, and 960 again for an
    // unknown version.
    EXPECT_EQ(factory.lastSize, QSize(960, 960));
    EXPECT_EQ(answers[0].first, 1);
    EXPECT_EQ(answers[1].first, 2);
    ASSERT_TRUE(answers[0].second);
    EXPECT_EQ(answers[0].second, answers[1].second);
    EXPECT_FLOAT_EQ(answers[0].second->camerasSpacing, 4.0f);
    EXPECT_FALSE(handler.isPreparing());

    // Afterwards: at once, on the calling thread, the same bundle, even after a cancel.
    handler.isCancelled = true;
    std::shared_ptr<DepthPipeline> again;
    // Asks for v0 although the bundle was built for v1: an existing pipeline is returned whatever
    // the version. There is no wait before the check, so an answer that came later would fail it.
    handler.requestPipeline(device(VeyraDevice::Version::v0), [&](const auto& r) { again = r.value(); });
    EXPECT_EQ(again, answers[0].second);
    EXPECT_EQ(factory.scenes, 1);
}

TEST(DepthPipelineHandler, CancelDuringTheBuildAnswersEveryWaiterAndAllowsANewBuild)
{
    Factory factory;
    factory.hold = true;
    DepthPipelineHandler handler(factory.components());
    std::vector<bool> cancelled;
    for (int i = 0; i < 2; ++i) {
        handler.requestPipeline(device(VeyraDevice::Version::v0), [&](const DepthPipelineHandler::Result& r) {
            // A success or another kind of failure records false, so the comparison below needs
            // both waiters to get exactly the cancelled failure. The error is read only when the
            // result is not ok.
            cancelled.push_back(!r.ok() && DepthPipelineHandler::isFailure(r.error(), Failure::cancelled));
        });
    }
    ASSERT_TRUE(waitFor([&] { return factory.started(); }));
    EXPECT_EQ(factory.lastSize, QSize(800, 800));
    // Set while the scene step is held, so the build can notice it only after that step returns.
    handler.isCancelled = true;
    factory.release();
    ASSERT_TRUE(waitFor([&] { return cancelled.size() == 2; }));
    EXPECT_EQ(cancelled, (std::vector<bool> { true, true }));
    EXPECT_FALSE(handler.pipeline());
    EXPECT_FALSE(handler.isPreparing());

    bool ok = false;
    // The test does not reset isCancelled, so a good answer shows that the earlier cancel does not
    // carry over to a new build.
    handler.requestPipeline(device(VeyraDevice::Version::unknown), [&](const auto& r) { ok = r.ok(); });
    ASSERT_TRUE(waitFor([&] { return ok; }));
    EXPECT_EQ(factory.scenes, 2);
    EXPECT_EQ(factory.lastSize, QSize(960, 960));
}

TEST(DepthPipelineHandler, AFailedBuildLeavesItEmpty)
{
    // The context step fails before a scene is made, so no hold is needed. The waiter must receive
    // that same error, and the handler must not stay in the preparing state.
    Factory factory;
    factory.failContext = true;
    DepthPipelineHandler handler(factory.components());
    std::optional<platform::Error> failure;
    handler.requestPipeline(device(VeyraDevice::Version::v1), [&](const auto& r) { failure = r.error(); });
    ASSERT_TRUE(waitFor([&] { return failure.has_value(); }));
    EXPECT_TRUE(DepthPipelineHandler::isFailure(*failure, Failure::missingGlContext));
    EXPECT_FALSE(handler.pipeline());
    EXPECT_FALSE(handler.isPreparing());
}

TEST(DepthPipelineHandler, ABuildOutlivingItsHandlerStopsWithoutTouchingIt)
{
    Factory factory;
    factory.hold = true;
    // The handler lives in storage wiped when it is destroyed: a build still reaching into it would
    // call empty functions and a null table instead of finding it gone.
    alignas(DepthPipelineHandler) unsigned char storage[sizeof(DepthPipelineHandler)];
    auto* handler = new (storage) DepthPipelineHandler(factory.components());
    bool answered = false;
    handler->requestPipeline(device(VeyraDevice::Version::v1), [&](const auto&) { answered = true; });
    // The handler may be destroyed only once the build is inside the scene step; earlier, the test
    // would not exercise a build already under way.
    ASSERT_TRUE(waitFor([&] { return factory.started(); }));
    handler->~DepthPipelineHandler();
    std::memset(storage, 0, sizeof(storage));

    factory.release();
    // Waiting for the pool and then emptying the event queue gives a late build step or a queued
    // answer its chance to appear before the checks.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
    EXPECT_EQ(factory.renderers, 0) << "the build goes on after its handler is gone";
}

struct Receiver : CameraProcessingPipelineDelegate {
    void didProcessFrame(const std::shared_ptr<PersonFrame>&) override { }
};

TEST(DepthPipelineClient, HooksFollowTheAccessoryTheModeAndTheLevel)
{
    Factory factory;
    DepthPipelineHandler handler(factory.components());
    std::vector<VeyraDevice> devices;
    double level = 4;
    int activations = 0;
    Receiver receiver;
    DepthPipelineClient::Hooks hooks;
    // The hooks read the locals by reference, so changing devices or level below takes effect at
    // the client's next call without building a new one.
    hooks.connectedDevices = [&] { return devices; };
    hooks.depthEffectLevel = [&] { return level; };
    hooks.activate = [&](const auto&) { ++activations; };
    hooks.delegate = &receiver;
    DepthPipelineClient client(handler, hooks);

    // No accessory, or not a v1: nothing is requested.
    client.prepareDepthPipelineIfNeeded();
    devices = { device(VeyraDevice::Version::v0) };
    client.prepareDepthPipelineIfNeeded();
    EXPECT_FALSE(client.isDepthPipelinePreparing);
    EXPECT_EQ(factory.scenes, 0);

    // v1 with no expected mode: the pipeline arrives but nothing is switched.
    devices = { device(VeyraDevice::Version::v1), device(VeyraDevice::Version::v0) };
    // The v1 device is listed first, which is what makes the client ask; with v0 alone nothing was
    // requested.
    client.prepareDepthPipelineIfNeeded();
    EXPECT_TRUE(client.isDepthPipelinePreparing);
    client.prepareDepthPipelineIfNeeded(); // outstanding: no second request
    ASSERT_TRUE(waitFor([&] { return !client.isDepthPipelinePreparing; }));
    EXPECT_EQ(factory.scenes, 1);
    ASSERT_TRUE(client.depthPipeline);
    EXPECT_EQ(activations, 0);
    client.expectedRenderingMode = DepthPipelineClient::RenderingMode::regular;
    client.applyDepthPipeline();
    EXPECT_EQ(activations, 0);

    // Depth: same level does not rebuild the positions; a new level does.
    client.expectedRenderingMode = DepthPipelineClient::RenderingMode::depth;
    // Taken after the build, so that only writes caused by applyDepthPipeline are counted. The
    // level of 4 equals the spacing the pipeline was built with, so the first call adds none, and
    // changing to 6 adds exactly one.
    const int writes = factory.spacingWrites;
    client.applyDepthPipeline();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(factory.spacingWrites, writes);
    level = 6;
    client.applyDepthPipeline();
    EXPECT_EQ(factory.spacingWrites, writes + 1);
    EXPECT_FLOAT_EQ(client.depthPipeline->camerasSpacing, 6.0f);
    EXPECT_NEAR(client.depthPipeline->multiViewScene->cameraPositions[4][0], 0.6f, 1e-6);

    // The client lets go of its pipeline and passes the cancel on to the handler.
    client.cancelDepthPipeline();
    EXPECT_TRUE(handler.isCancelled);
    EXPECT_FALSE(client.depthPipeline);
}

TEST(DepthRenderingDecision, WantedOnlyOnTheDisplayWithTheSettingAndAV1)
{
    using V = VeyraDevice::Version;
    // Only the first device counts: v1 then v0 is wanted, v0 then v1 is not. The last two rows
    // switch off one condition at a time while a v1 is connected.
    const struct {
        bool veyraMode, setting;
        std::vector<V> devices;
        bool depth;
    } cases[] = {
        { true, true, { V::v1 }, true },
        { true, true, { V::v1, V::v0 }, true },
        { true, true, { V::v0, V::v1 }, false },
        { true, true, { V::unknown }, false },
        { true, true, {}, false },
        { false, true, { V::v1 }, false },
        { true, false, { V::v1 }, false },
    };
    for (const auto& c : cases) {
        std::vector<VeyraDevice> devices;
        for (const auto version : c.devices)
            devices.push_back(device(version));
        EXPECT_EQ(isDepthRenderingWanted(c.veyraMode, c.setting, devices), c.depth)
            << c.veyraMode << c.setting << c.devices.size();
    }
}

TEST(DepthRenderingFollower, DecidesAtOnceAndOnEveryChange)
{
    platform::Published<bool> veyraMode { false };
    SettingsProperty<bool> setting(
        true, [] {}, [](const bool&) {});
    platform::Published<std::vector<VeyraDevice>> devices { std::vector<VeyraDevice> {
        device(VeyraDevice::Version::v1) } };
    SettingsProperty<double> level(
        4.0, [] {}, [](const double&) {});
    std::vector<bool> decisions;
    std::vector<double> levels;
    // The follower is given the addresses of the four locals, so they must outlive it. Being
    // declared last, it is destroyed first.
    DepthRenderingFollower follower(
        { &veyraMode, &setting, &devices, &level }, [&](bool depth) { decisions.push_back(depth); },
        [&](double value) { levels.push_back(value); });
    QCoreApplication::processEvents();
    // Just the latest decision is compared, since the number of notifications per change is not
    // part of the check. Events are processed first so that queued ones have arrived.
    ASSERT_FALSE(decisions.empty());
    EXPECT_FALSE(decisions.back());
    veyraMode = true;
    QCoreApplication::processEvents();
    EXPECT_TRUE(decisions.back());
    setting.set(false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(decisions.back());
    // The setting is turned back on before the devices are removed, so the final false can only
    // come from the empty device list.
    setting.set(true);
    devices = std::vector<VeyraDevice> {};
    QCoreApplication::processEvents();
    EXPECT_FALSE(decisions.back());
    level.set(6);
    QCoreApplication::processEvents();
    // Levels are compared in full: the starting 4 is reported once, the changes of mode, setting
    // and devices add nothing, and then 6 follows.
    EXPECT_EQ(levels, (std::vector<double> { 4.0, 6.0 }));
}

} // namespace
} // namespace kalvo
