#pragma once

// The compositing workload of the engine's performance goal: a full-frame opaque background, a
// full-frame chroma-keyed overlay and two picture-in-picture inputs scaled to a quarter, all
// from frames of one size, with every input uploaded and the result read back once per frame.
// `composeFast` is one pass (background by copy, nearest sampling at 1:1); `composeNaive` is
// the chain without those measures plus the two full-frame copy passes that follow a mixer
// frame (post-processing filter, views composer). Both give the same pixels.
#include "OrbiskCorvex/core/mixer/ZVKBlendoraEffectInputComposers.h"
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"
#include "OrbiskCorvex/tests/ZVKCpuReference.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"

#include <cstring>

namespace scene {

inline cpuref::Image backgroundImage(int w, int h, int seed)
{
    cpuref::Image image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.at(x, y)
                = { ((x + seed) % 256) / 255.0f, ((y * 3 + seed) % 256) / 255.0f, ((x ^ y) % 256) / 255.0f, 1 };
    return image;
}

// Green screen with an opaque subject disc (colours far from the key).
inline cpuref::Image overlayImage(int w, int h, int seed)
{
    cpuref::Image image(w, h, { 0, 1, 0, 1 });
    const int r = h / 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int dx = x - w / 2 - seed, dy = y - h / 2;
            if (dx * dx + dy * dy < r * r)
                image.at(x, y)
                    = { (180 + (x + seed) % 60) / 255.0f, (40 + y % 50) / 255.0f, (120 + x % 80) / 255.0f, 1 };
        }
    return image;
}

struct FourInputScene {
    int width, height;
    std::vector<PixelBufferRef> inputs[4]; // two frames per input, alternated, each new every frame
    cpuref::Quad quads[4];
    ZVKMetalTextureCacheRef cache;
    std::shared_ptr<ZVKChromaKeyImageProcessor> keyer;
    std::shared_ptr<ZVKMetalTextureRenderer> mixer, postFilter, composer;
    ZVKGpuBufferRef vertices[4], texCoords[4];

    FourInputScene(int w, int h)
        : width(w)
        , height(h)
    {
        const float pipW = w / 4.0f, pipH = h / 4.0f, margin = w / 48.0f;
        quads[0] = { 0, 0, float(w), float(h) };
        quads[1] = { 0, 0, float(w), float(h) };
        quads[2] = { margin, margin, margin + pipW, margin + pipH };
        quads[3] = { w - margin - pipW, h - margin - pipH, w - margin, h - margin };
        for (int frame = 0; frame < 2; ++frame) {
            const cpuref::Image images[4] = { backgroundImage(w, h, frame), overlayImage(w, h, frame * 8),
                backgroundImage(w, h, 100 + frame), overlayImage(w, h, 50 + frame) };
            for (int i = 0; i < 4; ++i) {
                auto buffer = platform::PixelBuffer::create(w, h);
                cpuref::toBuffer(images[i], *buffer);
                inputs[i].push_back(buffer);
            }
        }
        ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
            cache = ZVKMetalTextureCache::create();
            keyer = ZVKChromaKeyImageProcessor::create();
            auto attributes = ZVKPixelBuffer::defaultAttributesWithWidth(w, h);
            for (auto* renderer : { &mixer, &postFilter, &composer }) {
                *renderer = ZVKMetalTextureRenderer::create();
                (*renderer)->configureWithOutputImageSize({ double(w), double(h) }, attributes, cache);
            }
            mixer->setReadsBackOutput(false);
            postFilter->setReadsBackOutput(false);
            for (int i = 0; i < 4; ++i) {
                const auto& q = quads[i];
                vertices[i] = buffer({ q.x0, q.y0, 0, 1, q.x1, q.y0, 0, 1, q.x0, q.y1, 0, 1, q.x1, q.y1, 0, 1 });
                texCoords[i] = buffer({ 0, 0, 1, 0, 0, 1, 1, 1 });
            }
        });
    }

    // A buffer handed over as a camera hands over a new frame: its pixels count as written, so the
    // texture cache uploads it again (two unchanged frames alternated would be uploaded once).
    static void newFrame(platform::PixelBuffer& buffer) { buffer.bumpGeneration(); }

    static ZVKGpuBufferRef buffer(std::initializer_list<float> values)
    {
        auto b = std::make_shared<ZVKGpuBuffer>(values.size() * 4);
        std::memcpy(b->contents(), values.begin(), values.size() * 4);
        return b;
    }

    // The expected frame, from the CPU reference.
    cpuref::Image reference(int frame) const
    {
        cpuref::Image out(width, height);
        const float threshold = ZVKChromaKeyImageProcessor::kDefaultThresholdSensitivity;
        for (int i = 0; i < 4; ++i) {
            const auto source = cpuref::fromBuffer(*inputs[i][frame % 2]);
            cpuref::Shader shader;
            if (i == 1)
                shader = [&](const cpuref::Color& c, float, float) {
                    auto crcb = [](float r, float g, float b) {
                        const float y = 0.2989f * r + 0.5866f * g + 0.1145f * b;
                        return std::array<float, 2> { 0.7132f * (r - y), 0.5647f * (b - y) };
                    };
                    const auto key = crcb(0, 1, 0), px = crcb(c[0], c[1], c[2]);
                    const float keep = std::hypot(px[0] - key[0], px[1] - key[1]) < threshold ? 0.0f : 1.0f;
                    const float g
                        = std::min(c[1], std::max(c[0], c[2]) + ZVKChromaKeyImageProcessor::kDegreenCoefficient);
                    return cpuref::Color { c[0] * keep, g * keep, c[2] * keep, c[3] * keep };
                };
            cpuref::drawQuad(out, quads[i], source, 1, true, shader);
        }
        return out;
    }

    // Runs on the video queue; answers the frame's pixels (valid until the next frame).
    platform::PixelBuffer* compose(int frame, bool fast)
    {
        platform::PixelBuffer* result = nullptr;
        ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
        driver->runSynchronouslyOnVideoProcessingQueue([&] {
            ZVKMetalTextureRef textures[4];
            for (int i = 0; i < 4; ++i) {
                newFrame(*inputs[i][frame % 2]);
                cache->createTextureFromImage(inputs[i][frame % 2].get(), 80, width, height, 0, &textures[i]);
            }
            auto& last = fast ? mixer : composer;
            last->setReadsBackOutput(true);
            if (fast)
                mixer->setReadsBackOutput(true);
            else
                mixer->setReadsBackOutput(false);
            if (!mixer->startRendering())
                return;
            auto nearest = driver->nearestTextureSampler();
            const auto defaultState = driver->pipelineStateGenerator()->defaultState();
            for (int i = 0; i < 4; ++i) {
                mixer->setInputTexture(textures[i]->texture(), 0);
                mixer->setRenderPipelineState(defaultState);
                if (i == 0 && fast && mixer->renderOpaqueCopyOfTexture(textures[0]->texture()))
                    continue;
                const bool unitScale = i < 2;
                mixer->renderSpriteWithPrimitivesOfType(
                    ZVKPrimitiveTypeTriangleStrip, 0, 4, vertices[i], texCoords[i],
                    [&](ZVKRenderCommandEncoder& encoder) {
                        if (i == 1)
                            keyer->processInRenderCommandEncoder(encoder);
                        if (fast && unitScale)
                            encoder.setFragmentSamplerState(nearest, 0);
                    },
                    nullptr);
            }
            mixer->completeRenderingWithHandler(nullptr, fast);
            if (fast) {
                result = mixer->outputPixelBuffer();
                return;
            }
            ZVKTextureRef previous = mixer->outputTexture();
            for (auto& pass : { postFilter, composer }) {
                pass->startRendering();
                pass->setInputTexture(previous, 0);
                pass->setRenderPipelineState(defaultState);
                pass->renderSpriteWithPrimitivesOfType(
                    ZVKPrimitiveTypeTriangleStrip, 0, 4, vertices[0], texCoords[0], nullptr, nullptr);
                pass->completeRenderingWithHandler(nullptr, pass == composer);
                previous = pass->outputTexture();
            }
            result = composer->outputPixelBuffer();
        });
        return result;
    }
};

// The same scene through the media mixer: four inputs (the background is the master video
// input), the overlay keyed by a chroma-key composer, the picture-in-picture inputs placed by
// their composers' rectangles.
struct MixerScene {
    FourInputScene& frames;
    std::shared_ptr<ZVKBlendora> mixer;
    std::shared_ptr<mixertest::TestInput> inputs[4];
    std::shared_ptr<mixertest::TestInput> audio;

    explicit MixerScene(FourInputScene& scene)
        : frames(scene)
    {
        const double w = scene.width, h = scene.height;
        mixer = ZVKBlendora::initWithOutputVideoSize({ w, h }, mixertest::floatFormat());
        if (!mixer)
            return;
        for (int i = 0; i < 4; ++i) {
            inputs[i] = mixertest::TestInput::make(true, false);
            inputs[i]->setFrame(scene.inputs[i][0]);
            const auto& q = scene.quads[i];
            if (i == 1)
                inputs[i]->setComposer(ZVKBlendoraChromaKeyInputComposer::initWithInput(inputs[i]));
            inputs[i]->composer()->setOutputRectInMixedComposition(
                { q.x0 / w, q.y0 / h, (q.x1 - q.x0) / w, (q.y1 - q.y0) / h });
        }
        audio = mixertest::TestInput::make(false, true);
        audio->source = BDSilenceAudioSource::create(mixertest::floatFormat());
        mixer->setMasterVideoInput(inputs[0]);
        mixer->setMasterAudioInput(audio);
        mixer->setActiveVideoInputs({ inputs[0], inputs[1], inputs[2], inputs[3] });
        mixer->setActiveAudioStreamInputs({ audio });
        mixer->start();
    }

    // One frame: the inputs' current frames, then the master's push composes them. Answers the
    // read-back output (valid until the next frame).
    platform::PixelBuffer* compose(int frame)
    {
        for (int i = 0; i < 4; ++i) {
            FourInputScene::newFrame(*frames.inputs[i][frame % 2]);
            inputs[i]->setFrame(frames.inputs[i][frame % 2]);
        }
        inputs[0]->pushPixelBuffer(frames.inputs[0][frame % 2].get());
        ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([] {});
        return mixer->outputPixelBuffer();
    }
};

} // namespace scene
