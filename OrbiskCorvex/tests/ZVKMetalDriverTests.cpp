/*
 * Checks the shared GPU driver, its video queue, its shader libraries and pipeline states, and the
 * buffer and texture caches that go with it. The tests work on one process-wide driver, so
 * whatever a test adds to it stays there until that test removes it. Texture reads and writes are
 * made in blocks given to the video queue, and the synchronous form lets a test use its locals in
 * the block and check them afterwards. Behaviour at process exit takes two tests: one starts this
 * same binary again as a child, with a filter for the disabled one, and judges it by its exit
 * status.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "platform/core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// runs in its parent's environment.
extern char** environ;

namespace {

// EXPECT is used because the ASSERT macros return without a value and so compile only in functions
// that return void.
ZVKMetalDriver& driver()
{
    ZVKMetalDriver* shared = ZVKMetalDriver::sharedDriver();
    EXPECT_NE(shared, nullptr) << "no GL 4.5 context (EGL surfaceless)";
    return *shared;
}

// If no earlier test has asked for the driver, the eight threads race to make it, and the losers
// must still get the winner's pointer.
TEST(ZVKMetalDriver, OneSharedDriverFromEightThreads)
{
    // Sized before the threads start: each thread writes its own element, and the vector does not
    // reallocate under them.
    std::vector<ZVKMetalDriver*> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop goes on changing it while the threads run.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = ZVKMetalDriver::sharedDriver(); });
    for (auto& thread : threads)
        thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* d : seen)
        EXPECT_EQ(d, seen[0]);
    EXPECT_TRUE(ZVKMetalDriver::platformSupportsMetalRendering());
    EXPECT_GE(driver().maxSupportedTextureSize().width, 8192);
    // The same 80 is passed as the pixel format to the texture cache further down.
    EXPECT_EQ(driver().defaultMetalPixelFormat(), 80u);
    EXPECT_EQ(driver().videoProcessingQueue().label(), "com.orbisk.corvex.metaldriver.videoprocessingqueuekey");
}

// Both forms, called on the queue itself, must run their block before they return. A synchronous
// call that queued its block and waited there would wait for itself.
TEST(ZVKMetalDriver, WorkFromTheVideoQueueRunsInline)
{
    auto& d = driver();
    EXPECT_FALSE(d.isOnVideoProcessingQueue());
    std::vector<int> order;
    d.runSynchronouslyOnVideoProcessingQueue([&] {
        EXPECT_TRUE(d.isOnVideoProcessingQueue());
        // Run inline, this pushes 1 ahead of the 2 on the next line. Deferred until the outer
        // block ends, it would give 2, 3, 1.
        d.runAsynchronouslyOnVideoProcessingQueue([&] { order.push_back(1); });
        order.push_back(2);
        d.runSynchronouslyOnVideoProcessingQueue([&] { order.push_back(3); });
    });
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));

    // From elsewhere the asynchronous form returns at once and runs later, in order.
    std::promise<std::vector<int>> done;
    // Only the two blocks touch this vector, one after the other on the queue. The promise carries
    // a copy to the test thread, and get() keeps the test from returning before the second block
    // has filled it.
    std::vector<int> later;
    d.runAsynchronouslyOnVideoProcessingQueue([&] { later.push_back(1); });
    d.runAsynchronouslyOnVideoProcessingQueue([&] {
        later.push_back(2);
        done.set_value(later);
    });
    EXPECT_EQ(done.get_future().get(), (std::vector<int> { 1, 2 }));
}

// A process that exits while another of its threads keeps handing the video queue texture uploads
// (as a movie input goes on composing frames while a test returns): the child of the test below.
namespace exiting {

// Exit status by which the child reports late GL work. It differs from 0 and from the 1 that
// RUN_ALL_TESTS gives for a failed test, so the parent can tell the three apart.
constexpr int kGlWorkAfterTeardown = 3;
// Global, like the rest of the shared state here, because an atexit handler takes no arguments and
// runs when the test's locals are gone. It is set before the uploader starts.
ZVKMetalDriver* g_driver = nullptr;
// Never deleted, since the thread must go on after the test function returns. A local std::thread
// destroyed while still joinable would call std::terminate; the exit handler joins this one
// instead.
std::thread* g_uploader = nullptr;
// Set as the exit handler starts. An upload block that finds it set is running too late.
std::atomic<bool> g_tornDown { false };
std::atomic<bool> g_ranAfterTeardown { false };
std::atomic<bool> g_stop { false };
// Counts blocks given to the queue whether or not they run, while g_ran counts those that ran to
// their end. The exit handler waits on this one, because skipped blocks would not move the other.
std::atomic<int> g_handedOver { 0 };
std::atomic<int> g_ran { 0 };
// Plain memory, not destroyed at exit: the uploads read it while the process exits.
std::uint8_t g_pixels[16 * 16 * 4] = {};

// Registered before the driver makes its context (nothing in the child makes it earlier), so it
// runs after the driver's exit handler and after EGL's, which takes the context down: an upload
// that runs from here on is GL work on a context that is gone. The uploader hands over a few more
// first, and the queue is then given the time to run (or skip) all it holds.
void checkNoGlWorkRanAfterTheTeardown()
{
    // The flag goes up before the count is read. With 57 blocks handed over so far, the loop waits
    // for 77, so blocks keep reaching the queue with the flag already set. The deadline keeps a
    // stalled uploader from holding up the exit for ever.
    g_tornDown = true;
    const int before = g_handedOver;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_handedOver < before + 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The uploader is stopped and joined before the queue is drained, so that it can add nothing
    // behind the empty block below.
    g_stop = true;
    g_uploader->join();
    // Goes to the queue itself and not through the driver's own run methods, which may skip work
    // by now. The queue is serial, so this returns once the blocks ahead of it are done with.
    g_driver->videoProcessingQueue().runSync([] {});
    // Read only after the drain, when no upload block is left that could still set it. _Exit
    // replaces the status at once and runs no further handlers; returning normally keeps the
    // status the process was already exiting with.
    if (g_ranAfterTeardown)
        std::_Exit(kGlWorkAfterTeardown);
}

} // namespace exiting

// The prefix keeps this out of ordinary runs. It needs a process of its own, because its result is
// known only when that process ends and because the driver must not exist before the handler is
// registered.
TEST(ZVKMetalDriver, DISABLED_ExitsWhileAnotherThreadHandsOverUploads)
{
    using namespace exiting;
    // Exit handlers run in reverse order of registration. Moved below the next line, this check
    // would run ahead of the driver's handler and count uploads made while the context is still
    // alive.
    std::atexit(checkNoGlWorkRanAfterTheTeardown);
    g_driver = ZVKMetalDriver::sharedDriver();
    ASSERT_NE(g_driver, nullptr);
    auto texture = ZVKTexture::create(16, 16);
    ASSERT_NE(texture, nullptr);
    // The texture reference is copied into the thread and again into each block, so it stays valid
    // for blocks still waiting when this function's local is gone.
    g_uploader = new std::thread([texture] {
        while (!g_stop) {
            g_driver->runAsynchronouslyOnVideoProcessingQueue([texture] {
                // Asked when the block runs, not when it is handed over: a block queued before the
                // teardown but run after it is late as well.
                if (g_tornDown)
                    g_ranAfterTeardown = true;
                // Rows of 16 * 4 = 64 bytes, so 16 rows read exactly the 1024 bytes of g_pixels.
                g_driver->writeTexture(*texture, g_pixels, 16 * 4);
                ++g_ran;
            });
            ++g_handedOver;
            // Holds the uploader to at most 5000 blocks a second, so that the queue can keep up.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The uploads run until the process exits, which the test's return starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Exit must begin with the queue in real use. If no upload had run by then, the child could
    // end with status 0 without having tried anything.
    while (g_ran < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(g_ran, 20);
}

// GL work that reaches the video queue after the exit handler's last wait is skipped: it would run
// while EGL takes the context down (a crash at exit) or on the context it left behind.
TEST(ZVKMetalDriver, GlWorkHandedOverWhileTheProcessExitsIsSkipped)
{
    // Without a GL context the failure shows here, with its cause, and not as an unexplained
    // status from the child.
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    // This Linux link names the running binary. It is resolved in the child before the new image
    // is loaded, when the child still runs the parent's program.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=ZVKMetalDriver.DISABLED_ExitsWhileAnotherThreadHandsOverUploads";
    // The filter alone does not run a test with the DISABLED_ prefix, so both flags are needed.
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string brief = "--gtest_brief=1";
    // The call wants writable strings, which data() gives, and a null pointer at the end of the
    // list. The first entry becomes the child's argv[0].
    char* arguments[] = { self.data(), filter.data(), disabled.data(), brief.data(), nullptr };
    pid_t child = -1;
    // A new program image and not a bare fork, which would carry over the parent's driver but only
    // the calling thread. The call returns an error number, with 0 for success.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 on
    // error. Only 0 keeps the loop going; the check on ended below sorts out the other two.
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        // The second waitpid blocks until the killed child is reaped, so that no zombie is left
        // behind.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not exit within 60 s";
    }
    ASSERT_EQ(ended, child);
    // Must come before WEXITSTATUS, which has a meaning only for a child that exited and was not
    // ended by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status) << " as it exited";
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == exiting::kGlWorkAfterTeardown
            ? "GL work ran after EGL took its context down"
            : "the child failed");
}

// Every pair the engine asks for, with the blending and multisampling it asks with.
TEST(ZVKMetalDriver, EveryPipelineStateOfTheEngineLinks)
{
    struct Pair {
        const char* vertex;
        const char* fragment;
        // Goes unchanged to the generator. The brush pair is listed with 1, 0 and 3, so that
        // blending varies while the shaders stay the same.
        std::uint64_t blending;
        bool msaa;
    };
    // Three of the pairs with a perspective transform are listed both with and without
    // multisampling. A pair that has no row here is not linked by this test.
    const std::vector<Pair> pairs {
        { "defaultVertexShader", "defaultTexturedFragmentShader", 1, false },
        { "defaultVertexShader", "transparentMaskFragmentShader", 1, false },
        { "defaultVertexShaderWithPerspectiveTransform", "transparentMaskFragmentShader", 1, false },
        { "defaultVertexShaderWithPerspectiveTransform", "transparentMaskFragmentShader", 1, true },
        { "defaultVertexShaderWithPositionTranslation", "defaultTexturedFragmentShader", 1, false },
        { "defaultVertexShaderWithPerspectiveTransform", "defaultTexturedFragmentShader", 1, false },
        { "defaultVertexShaderWithPerspectiveTransform", "defaultTexturedFragmentShader", 1, true },
        { "vertexShaderWithPerVertexOpacity", "defaultTexturedFragmentShader", 1, false },
        { "vertexShaderWithPerVertexOpacity", "alphaMaskingFragmentShader", 1, false },
        { "vertexShaderWithPerVertexOpacityPerspectiveTransform", "alphaMaskingFragmentShader", 1, false },
        { "vertexShaderWithPerVertexOpacityPerspectiveTransform", "alphaMaskingFragmentShader", 1, true },
        { "vertexShaderWithPerVertexOpacity", "imageMaskingFragmentShader", 1, false },
        { "vertexShaderWithPerVertexOpacity", "chromaKeyMaskFragmentShader", 1, false },
        { "vertexShaderWithPerVertexOpacity", "chromaKeyFragmentShader", 1, false },
        { "vertexShaderWithPerVertexOpacity", "degreenFragmentShader", 1, false },
        { "vertexShaderWithPerVertexOpacity", "blurFragmentShader", 1, false },
        { "defaultBrushVertexShader", "defaultBrushFragmentShader", 1, false },
        { "defaultBrushVertexShader", "defaultBrushFragmentShader", 0, false },
        { "defaultBrushVertexShader", "defaultBrushFragmentShader", 3, false },
        { "vertex3x3Shader", "edgeDetectionFragmentShader", 1, false },
        { "vertex3x3Shader", "sketchFragmentShader", 1, false },
        { "defaultVertexShader", "brightnessBoostFragmentShader", 1, false },
        { "defaultVertexShader", "colorBoostFragmentShader", 1, false },
        { "defaultVertexShader", "contrastBoostFragmentShader", 1, false },
        { "defaultVertexShader", "colorMatrixFragmentShader", 1, false },
        { "defaultVertexShader", "grayscaleFragmentShader", 1, false },
        { "defaultVertexShader", "lookupFragmentShader", 1, false },
        { "defaultVertexShader", "pixellateFragmentShader", 1, false },
        { "defaultVertexShader", "polkaDotFragmentShader", 1, false },
        { "defaultVertexShader", "posterizeFragmentShader", 1, false },
        { "defaultVertexShader", "vignetteFragmentShader", 1, false },
    };
    auto* generator = driver().pipelineStateGenerator();
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string(pair.vertex) + " + " + pair.fragment);
        auto vertex = driver().newFunctionWithName(pair.vertex);
        auto fragment = driver().newFunctionWithName(pair.fragment);
        // The generator takes a null function as a request for its default. Without this check, a
        // misspelt name in the table would test the default shader and pass.
        ASSERT_TRUE(vertex && fragment);
        auto state = generator->generateCachedState(vertex, fragment, pair.blending, pair.msaa);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->sampleCount(), pair.msaa ? 4 : 1);
        EXPECT_EQ(generator->generatedStateIsUsesMSAA(state), pair.msaa);
        // Compares references, not contents: the second request must give the very state that the
        // first one linked.
        EXPECT_EQ(generator->generateCachedState(vertex, fragment, pair.blending, pair.msaa), state);
    }
    EXPECT_EQ(driver().newFunctionWithName("noSuchShader"), nullptr);
}

// Starts from the default state and changes one part of the request at a time, so that a part
// missing from the cache key would make two requests share a state.
TEST(ZVKMetalDriver, CachedStatesAreKeyedByTheWholeCombination)
{
    auto* generator = driver().pipelineStateGenerator();
    auto defaultState = generator->defaultState();
    ASSERT_NE(defaultState, nullptr);
    // Null picks the default function for its slot, and the arguments left out must lead to the
    // same cache entry as defaultState().
    EXPECT_EQ(generator->generateCachedState(nullptr, nullptr), defaultState);
    EXPECT_EQ(defaultState->vertexFunctionName(), "defaultVertexShader");
    EXPECT_EQ(defaultState->fragmentFunctionName(), "defaultTexturedFragmentShader");

    // The type of the third argument decides its meaning: a bool asks for multisampling, a
    // std::uint64_t selects the blending. The casts on the next two lines therefore have to stay.
    auto withMsaa = generator->generateCachedState(nullptr, nullptr, true);
    auto additive = generator->generateCachedState(nullptr, nullptr, std::uint64_t(2));
    auto noBlending = generator->generateCachedState(nullptr, nullptr, std::uint64_t(7));
    // The set drops duplicates, so two requests that shared a state would bring its size below 4.
    std::set<ZVKRenderPipelineStateRef> distinct { defaultState, withMsaa, additive, noBlending };
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_TRUE(generator->generatedStateIsUsesMSAA(withMsaa));
    EXPECT_FALSE(generator->generatedStateIsUsesMSAA(defaultState));
    EXPECT_FALSE(noBlending->descriptor().blendingEnabled);
    // A destination factor of one keeps what is already in the target at full weight and adds the
    // source to it.
    EXPECT_EQ(additive->descriptor().destinationFactor, ZVKBlendFactor::One);

    // An uncached state is new each time; a vertex function in the fragment slot does not link.
    ZVKRenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = driver().newFunctionWithName("defaultVertexShader");
    descriptor.fragmentFunction = driver().newFunctionWithName("grayscaleFragmentShader");
    // Held while the second state is made, so the two cannot come out at the same address through
    // reuse of freed memory.
    auto first = generator->generateStateWithDescription(descriptor);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(generator->generateStateWithDescription(descriptor), first);
    descriptor.fragmentFunction = descriptor.vertexFunction;
    EXPECT_EQ(generator->generateStateWithDescription(descriptor), nullptr);
}

// A library is known by its label, so an empty label or one already in use is refused. The driver
// outlives this test; the checks between adding and removing the library are EXPECTs, so a failed
// one does not skip the removal.
TEST(ZVKMetalDriver, ShaderLibrariesByLabel)
{
    auto& d = driver();
    auto extra = std::make_shared<ZVKShaderLibrary>("testLibrary",
        std::vector<ZVKFunctionRef> { std::make_shared<ZVKFunction>("testFragment", ZVKFunctionType::Fragment,
                                          "#version 450 core\nout vec4 c; void main() { c = vec4(1.0); }\n"),
            // Same name as an engine function: the engine's library comes first.
            std::make_shared<ZVKFunction>("defaultVertexShader", ZVKFunctionType::Vertex, "broken") });
    auto sameLabel = std::make_shared<ZVKShaderLibrary>("testLibrary", std::vector<ZVKFunctionRef> {});
    auto unlabelled = std::make_shared<ZVKShaderLibrary>("", std::vector<ZVKFunctionRef> {});

    EXPECT_FALSE(d.containsShadersLibraryWithLabel(""));
    EXPECT_FALSE(d.removeShadersLibraryWithLabel(""));
    EXPECT_FALSE(d.extendShadersLibraryWithContentsOfMTLLibrary(unlabelled));
    EXPECT_FALSE(d.extendShadersLibraryWithContentsOfMTLLibrary(nullptr));
    ASSERT_TRUE(d.extendShadersLibraryWithContentsOfMTLLibrary(extra));
    // Has to follow the successful call above: this library is refused only because its label is
    // now taken.
    EXPECT_FALSE(d.extendShadersLibraryWithContentsOfMTLLibrary(sameLabel));
    EXPECT_TRUE(d.containsShadersLibraryWithLabel("testLibrary"));
    EXPECT_NE(d.newFunctionWithName("testFragment"), nullptr);
    // The added function of that name has the text "broken" as its source, so the source tells
    // which library answered.
    EXPECT_NE(d.newFunctionWithName("defaultVertexShader")->source(), "broken");

    // A function that does not compile gives no state.
    auto broken = std::make_shared<ZVKFunction>("broken", ZVKFunctionType::Fragment, "not glsl");
    // The null vertex slot takes the default, which links elsewhere, so the fragment source is the
    // only cause of the failure.
    EXPECT_EQ(d.pipelineStateGenerator()->generateCachedState(nullptr, broken), nullptr);

    EXPECT_TRUE(d.removeShadersLibraryWithLabel("testLibrary"));
    EXPECT_FALSE(d.removeShadersLibraryWithLabel("testLibrary"));
    EXPECT_EQ(d.newFunctionWithName("testFragment"), nullptr);
}

// The cache lends buffers by length and takes back only what it has out on loan at that moment.
TEST(ZVKMetalBuffersCache, ReusesOnlyExactLengthsItLent)
{
    ZVKMetalBuffersCache cache;
    auto a = cache.requestBufferOfLength(64);
    ASSERT_EQ(a->length(), 64u);
    cache.returnBuffer(a);
    EXPECT_EQ(cache.requestBufferOfLength(64), a);
    EXPECT_NE(cache.requestBufferOfLength(64), a); // a is lent again
    cache.returnBuffer(a);
    // The 64-byte buffer is idle here and would be large enough, but only an equal length is a
    // match.
    auto other = cache.requestBufferOfLength(32);
    EXPECT_NE(other, a);
    EXPECT_EQ(other->length(), 32u);

    // A buffer it never lent, or one returned twice, changes nothing.
    auto stranger = std::make_shared<ZVKGpuBuffer>(16);
    // Were the stranger accepted, the request for 16 bytes below would hand it out.
    cache.returnBuffer(stranger);
    cache.returnBuffer(nullptr);
    EXPECT_NE(cache.requestBufferOfLength(16), stranger);
    auto b = cache.requestBufferOfLength(8);
    cache.returnBuffer(b);
    // If the second return stored b again, both requests below would get b, and two users would
    // write into one buffer.
    cache.returnBuffer(b);
    auto first = cache.requestBufferOfLength(8);
    auto second = cache.requestBufferOfLength(8);
    EXPECT_EQ(first, b);
    EXPECT_NE(second, b);
}

TEST(ZVKMetalTextureCache, UploadsAndReadsBackBgraBytesExactly)
{
    ZVKMetalTextureCacheRef cache;
    ASSERT_EQ(ZVKMetalTextureCacheCreate(&cache), kZVKReturnSuccess);
    // Seven pixels take 28 bytes, so each 64-byte row ends in 36 bytes that belong to no pixel.
    auto buffer = platform::PixelBuffer::create(7, 3); // rows padded to 64 bytes
    // The values run from 0 to 2 * 40 + 27 = 107, so none wraps. The rows hold 0 to 27, 40 to 67
    // and 80 to 107, so a swapped or shifted row would show.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7 * 4; ++x)
            buffer->baseAddress()[y * buffer->bytesPerRow() + x] = uint8_t(y * 40 + x);
    ZVKMetalTextureRef wrapper;
    ASSERT_EQ(ZVKMetalTextureCacheCreateTextureFromImage(cache, buffer.get(), 80, 7, 3, 0, &wrapper), 0);
    auto texture = ZVKMetalTextureGetTexture(wrapper);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->width(), 7);
    // Packed at 28 bytes a row against 64 in the buffer. The rows are therefore compared one by
    // one, each side at its own stride, and the padding is left out.
    std::vector<uint8_t> back(7 * 4 * 3);
    driver().runSynchronouslyOnVideoProcessingQueue([&] { driver().readTexture(*texture, back.data(), 7 * 4); });
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(0, std::memcmp(back.data() + y * 28, buffer->baseAddress() + y * buffer->bytesPerRow(), 28));

    // The unchanged buffer gets the same texture again, without an upload.
    const std::uint32_t name = texture->name();
    texture.reset();
    wrapper.reset();
    EXPECT_EQ(cache->idleTexturesCount(), 0u);
    ZVKMetalTextureRef again;
    ASSERT_EQ(cache->createTextureFromImage(buffer.get(), 80, 7, 3, 0, &again), 0);
    EXPECT_EQ(again->texture()->name(), name);
    ZVKMetalTextureCacheFlush(cache, 0);
    EXPECT_EQ(cache->idleTexturesCount(), 0u);

    // Only BGRA, plane 0, within the buffer.
    ZVKMetalTextureRef refused;
    auto argb = platform::PixelBuffer::create(4, 4, 0x20);
    EXPECT_EQ(cache->createTextureFromImage(argb.get(), 80, 4, 4, 0, &refused), kZVKReturnInvalidPixelFormat);
    EXPECT_EQ(cache->createTextureFromImage(buffer.get(), 80, 7, 3, 1, &refused), kZVKReturnInvalidArgument);
    EXPECT_EQ(cache->createTextureFromImage(buffer.get(), 80, 8, 3, 0, &refused), kZVKReturnInvalidArgument);
    // The three calls above share this output, so null here shows that none of them wrote to it on
    // failure.
    EXPECT_EQ(refused, nullptr);
}

} // namespace
