#pragma once

// The composers a client installs on an input to blur it, key a colour out of it or cut it
// out along a mask.
#include "OrbiskCorvex/core/mixer/ZVKBlendoraBlurRenderer.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInputComposer.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraMaskingRenderer.h"
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"

#include <functional>

// Receives the input's current frame and returns a mask owned by the caller, or null.
using ZVKMaskProvider = std::function<PixelBufferRef(platform::PixelBuffer* frame)>;

// Draws a blurred copy of the frame: all of it, or where the provider's mask is white.
class ZVK_EXPORT ZVKBlendoraBlurInputComposer : public ZVKBlendoraInputComposer {
public:
    static std::shared_ptr<ZVKBlendoraBlurInputComposer> initWithInput(
        const std::shared_ptr<ZVKBlendoraInput>& input, ZVKMaskProvider maskProvider = nullptr)
    {
        return make<ZVKBlendoraBlurInputComposer>(input, std::move(maskProvider));
    }
    const std::shared_ptr<ZVKBlendoraBlurRenderer>& blurRenderer() const { return m_blurRenderer; }

protected:
    ZVKBlendoraBlurInputComposer(const std::shared_ptr<ZVKBlendoraInput>& input, ZVKMaskProvider maskProvider)
        : ZVKBlendoraInputComposer(input)
        , m_maskProvider(std::move(maskProvider))
    {
    }
    friend class ZVKBlendoraInputComposer;
    void initialize() override;
    void composerWillRender(ZVKMetalTextureRenderer& renderer) override;

private:
    ZVKMaskProvider m_maskProvider;
    std::shared_ptr<ZVKBlendoraBlurRenderer> m_blurRenderer;
};

// Keys its processor's colour out while the frame (and its reflection) is drawn.
class ZVK_EXPORT ZVKBlendoraChromaKeyInputComposer : public ZVKBlendoraInputComposer {
public:
    static std::shared_ptr<ZVKBlendoraChromaKeyInputComposer> initWithInput(
        const std::shared_ptr<ZVKBlendoraInput>& input)
    {
        return make<ZVKBlendoraChromaKeyInputComposer>(input);
    }
    const std::shared_ptr<ZVKChromaKeyImageProcessor>& chromaKeyImageProcessor() const
    {
        return m_chromaKeyImageProcessor;
    }

protected:
    explicit ZVKBlendoraChromaKeyInputComposer(const std::shared_ptr<ZVKBlendoraInput>& input)
        : ZVKBlendoraInputComposer(input)
    {
    }
    friend class ZVKBlendoraInputComposer;
    void initialize() override;
    void composerWillCustomizeRender(ZVKMetalTextureRenderer& renderer, ZVKRenderCommandEncoder& encoder) override;
    bool customizesDraws() const override { return true; }

private:
    std::shared_ptr<ZVKChromaKeyImageProcessor> m_chromaKeyImageProcessor;
};

// Draws the frame cut out along the provider's mask over the masking renderer's background.
// Without a provider it draws like its base.
class ZVK_EXPORT ZVKBlendoraMaskingInputComposer : public ZVKBlendoraInputComposer {
public:
    static std::shared_ptr<ZVKBlendoraMaskingInputComposer> initWithInput(
        const std::shared_ptr<ZVKBlendoraInput>& input, ZVKMaskProvider maskProvider = nullptr)
    {
        return make<ZVKBlendoraMaskingInputComposer>(input, std::move(maskProvider));
    }
    const std::shared_ptr<ZVKBlendoraMaskingRenderer>& maskingRenderer() const { return m_maskingRenderer; }

protected:
    ZVKBlendoraMaskingInputComposer(const std::shared_ptr<ZVKBlendoraInput>& input, ZVKMaskProvider maskProvider)
        : ZVKBlendoraInputComposer(input)
        , m_maskProvider(std::move(maskProvider))
    {
    }
    friend class ZVKBlendoraInputComposer;
    void initialize() override;
    void composerWillRender(ZVKMetalTextureRenderer& renderer) override;

private:
    ZVKMaskProvider m_maskProvider;
    std::shared_ptr<ZVKBlendoraMaskingRenderer> m_maskingRenderer;
};
