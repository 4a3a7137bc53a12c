/*
 * Describes full-frame image effects that each run as one Metal render pass and differ in the
 * shaders they choose and the parameters they bind. A filter comes from a static create(), which
 * for the subclasses goes through make(): construct, test for a driver, then run the virtual
 * initialize(). Numeric parameters are held twice, as a plain value for the getter and as a GPU
 * buffer beside it, so the two have to change together. Some effects extend others: sepia the
 * colour matrix, sketch the edge detection, polka dot the pixellate filter, and two presets the
 * general lookup.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"

#include <QImage>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A one-pass full-frame effect on the mixer's output. The base draws its input unchanged;
// subclasses choose shader functions and bind parameters from their customisation step.
// Every operation runs on the video-processing queue (inline when already there).
class ZVK_EXPORT ZVKBlendoraPostprocessingFilter
    : public std::enable_shared_from_this<ZVKBlendoraPostprocessingFilter> {
public:
    using CustomizationBlock = std::function<void(ZVKRenderCommandEncoder&)>;

    static std::shared_ptr<ZVKBlendoraPostprocessingFilter> create();
    virtual ~ZVKBlendoraPostprocessingFilter() = default;

    // Virtual because edge detection and pixellate, which hold a texel size and an aspect ratio,
    // replace it with their own version; a call through a base pointer has to reach those.
    virtual void configureWithOutputImageSize(
        platform::Size size, const ZVKPixelBufferAttributes& attributes, ZVKMetalTextureCacheRef texturesCache);
    // Null names stand for "defaultVertexShader" / "defaultTexturedFragmentShader".
    void configureRenderPipelineStateWithVertexShaderName(
        const std::optional<std::string>& vertexName, const std::optional<std::string>& fragmentName);
    // The lookup filters read their lookup image as input texture 1, so that index is not free for
    // other uses there.
    void setInputTexture(ZVKTextureRef texture, std::uint64_t index);
    // The filter holds the block as a std::function. A block that captures a shared_ptr to the
    // same filter therefore forms an ownership cycle; capture a weak_ptr instead.
    void setCustomizationHandler(CustomizationBlock block);
    void renderWithCompletionHandler(std::function<void()> completion);

    // True for a filter that draws its input unchanged: the mixer may skip its pass.
    virtual bool isIdentity() const { return true; }

    // These getters return references to the filter's own members. Copy the handle to keep the
    // object beyond the filter's lifetime or past a reconfiguration.
    const std::shared_ptr<ZVKMetalTextureRenderer>& textureRenderer() const { return m_textureRenderer; }
    const ZVKGpuBufferRef& verticesBuffer() const { return m_verticesBuffer; }
    const ZVKGpuBufferRef& texCoordsBuffer() const { return m_texCoordsBuffer; }
    const CustomizationBlock& customizationBlock() const { return m_customizationBlock; }
    platform::Size outputImageSize() const { return m_outputImageSize; }
    // Goes through m_textureRenderer without a null test, so the renderer has to exist before this
    // or outputPixelBuffer() is called.
    ZVKTextureRef outputTexture() const { return m_textureRenderer->outputTexture(); }
    // A plain pointer that passes no ownership to the caller.
    platform::PixelBuffer* outputPixelBuffer() const { return m_textureRenderer->outputPixelBuffer(); }

protected:
    // Protected so that outside code cannot put a filter on the stack or in a bare pointer;
    // shared_from_this() works only on an object that a shared_ptr owns.
    ZVKBlendoraPostprocessingFilter() = default;
    // Builds any filter type in two phases and answers null when there is no Metal driver.
    // std::make_shared could not reach the protected constructors, hence the explicit new.
    template <class T> static std::shared_ptr<T> make()
    {
        std::shared_ptr<T> filter(new T());
        // Tested before initialize(), so setup that needs the GPU never starts without a driver;
        // the bare object is freed as the local pointer goes out of scope.
        if (!ZVKMetalDriver::sharedDriver())
            return nullptr;
        // Called here and not from the constructor: by now the virtual call reaches the most
        // derived version and shared_from_this() has an owner. In the base constructor neither
        // would hold.
        filter->initialize();
        return filter;
    }
    // Runs once after construction; subclasses call their parent's first.
    virtual void initialize();
    // Since work runs inline when the caller is already on the queue, code inside one such block
    // can call another method that uses this without waiting on itself.
    static void onVideoQueue(const std::function<void()>& work);
    // A parameter buffer of `length` bytes with `value` written into it.
    static ZVKGpuBufferRef parameterBuffer(const void* value, std::size_t length);
    // Copies raw bytes with no conversion, so the type the caller passes, and its length, must
    // match what the shader reads from the buffer.
    static void write(const ZVKGpuBufferRef& buffer, const void* value, std::size_t length);

    // The empty default means an override has no base behaviour to keep, unlike
    // filterStartRendering() or filterRender(), which have base bodies.
    virtual void filterWillRender() { }
    virtual void filterStartRendering();
    virtual void filterRender();
    virtual void filterFinishRenderingWithCompletionHandler(std::function<void()> completion);
    virtual void filterDidRender() { }

private:
    // Private, so subclasses read this state through the public getters and change it through the
    // base methods.
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    ZVKGpuBufferRef m_verticesBuffer;
    ZVKGpuBufferRef m_texCoordsBuffer;
    CustomizationBlock m_customizationBlock;
    platform::Size m_outputImageSize;
};

// Supplies the parts that each concrete filter repeats. The friend line lets make() call the
// protected constructor and initialize(); friendship is not inherited, so a filter derived from
// another filter needs the macro too. isIdentity() is false whatever the parameters are, so a
// brightness of 0 still gets its pass. The macro ends in a protected section, so public members
// after it need their own access label, and each class must define initialize().
#define ZVK_FILTER_BOILERPLATE(Class)                                                                                  \
public:                                                                                                                \
    static std::shared_ptr<Class> create()                                                                             \
    {                                                                                                                  \
        return make<Class>();                                                                                          \
    }                                                                                                                  \
    bool isIdentity() const override                                                                                   \
    {                                                                                                                  \
        return false;                                                                                                  \
    }                                                                                                                  \
                                                                                                                       \
protected:                                                                                                             \
    friend class ZVKBlendoraPostprocessingFilter;                                                                      \
    Class() = default;                                                                                                 \
    void initialize() override;

// Colours times (1 + brightness), kept within the alpha.
class ZVK_EXPORT ZVKBrightnessBoostBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKBrightnessBoostBlendoraPostprocessingFilter)
public:
    float brightness() const { return m_brightness; }
    void setBrightness(float brightness);

private:
    // Zero is neutral. With 0.5 a colour of 0.4 becomes 0.4 x 1.5 = 0.6, and at alpha 0.5 it is
    // held at 0.5.
    float m_brightness = 0;
    ZVKGpuBufferRef m_brightnessBuffer;
};

// Saturation: 0 grey, 1 unchanged, above 1 more colourful.
class ZVK_EXPORT ZVKColorBoostBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKColorBoostBlendoraPostprocessingFilter)
public:
    float saturation() const { return m_saturation; }
    void setSaturation(float saturation);

private:
    // On this scale zero means grey; the neutral value is 1, unlike brightness, where 0 is
    // neutral.
    float m_saturation = 0;
    ZVKGpuBufferRef m_saturationBuffer;
};

// Contrast around mid grey.
class ZVK_EXPORT ZVKContrastBoostBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKContrastBoostBlendoraPostprocessingFilter)
public:
    float contrast() const { return m_contrast; }
    void setContrast(float contrast);

private:
    float m_contrast = 0;
    ZVKGpuBufferRef m_contrastBuffer;
};

// Sixteen weights in four groups of four. A default-made matrix is all zeros, which would turn
// every component to 0, so start from identity() to leave colours alone.
struct ZVKColorMatrix {
    std::array<float, 16> m {};
    // The ones sit at indices 0, 5, 10 and 15, so each component takes only itself. Moving the
    // first 1 from index 0 to index 2 would feed the input blue into the first output component.
    static ZVKColorMatrix identity() { return { { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 } }; }
};

// Each group of four values weighs (r, g, b, a) into one output component.
class ZVK_EXPORT ZVKColorMatrixBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKColorMatrixBlendoraPostprocessingFilter)
public:
    const ZVKColorMatrix& colorMatrix() const { return m_colorMatrix; }
    void setColorMatrix(const ZVKColorMatrix& matrix);

private:
    ZVKColorMatrix m_colorMatrix;
    ZVKGpuBufferRef m_colorMatrixBuffer;
};

// Sobel edges of the luminance, white on black.
class ZVK_EXPORT ZVKEdgeDetectionBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKEdgeDetectionBlendoraPostprocessingFilter)
public:
    void configureWithOutputImageSize(platform::Size size, const ZVKPixelBufferAttributes& attributes,
        ZVKMetalTextureCacheRef texturesCache) override;
    float texelWidth() const { return m_texelWidth; }
    void setTexelWidth(float width);
    float texelHeight() const { return m_texelHeight; }
    void setTexelHeight(float height);

private:
    float m_texelWidth = 0;
    float m_texelHeight = 0;
    ZVKGpuBufferRef m_texelWidthBuffer;
    ZVKGpuBufferRef m_texelHeightBuffer;
};

// Has no parameter to set, so it adds no state to the base.
class ZVK_EXPORT ZVKGrayScaleBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKGrayScaleBlendoraPostprocessingFilter)
};

// Colours mapped through a 512 x 512 lookup image (input texture 1).
class ZVK_EXPORT ZVKLookupBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKLookupBlendoraPostprocessingFilter)
public:
    const QImage& filterImage() const { return m_filterImage; }
    // QImage shares its pixel data between copies and detaches on write, so handing an image in or
    // out by value is cheap.
    void setFilterImage(const QImage& image);
    // The built-in lookup images: "lookup" (identity), "lookup_8mm", "lookup_greenwich".
    static QImage lookupImageNamed(const std::string& name);

private:
    QImage m_filterImage;
};

// Adds only its own creation and setup to the general lookup. setFilterImage() stays public, so
// the preset's image can still be replaced.
class ZVK_EXPORT ZVKLookup8mmBlendoraPostprocessingFilter : public ZVKLookupBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKLookup8mmBlendoraPostprocessingFilter)
};

class ZVK_EXPORT ZVKLookupGreenwichBlendoraPostprocessingFilter : public ZVKLookupBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKLookupGreenwichBlendoraPostprocessingFilter)
};

// Blocks of one colour, `fractionalWidthOfAPixel` of the width wide.
class ZVK_EXPORT ZVKPixellateBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKPixellateBlendoraPostprocessingFilter)
public:
    void configureWithOutputImageSize(platform::Size size, const ZVKPixelBufferAttributes& attributes,
        ZVKMetalTextureCacheRef texturesCache) override;
    float fractionalWidthOfAPixel() const { return m_fractionalWidthOfAPixel; }
    // The fraction is of the frame's width: 0.05 of a 1280 pixel frame gives blocks 64 pixels
    // wide, 20 across.
    void setFractionalWidthOfAPixel(float fraction);
    // Read-only from outside; there is no public setter to pair with it.
    float aspectRatio() const { return m_aspectRatio; }
    const ZVKGpuBufferRef& fractionalWidthOfAPixelBuffer() const { return m_fractionalWidthOfAPixelBuffer; }
    const ZVKGpuBufferRef& aspectRatioBuffer() const { return m_aspectRatioBuffer; }

protected:
    // Protected, not private, so that the polka dot filter can work with the same block size and
    // aspect ratio.
    float m_fractionalWidthOfAPixel = 0;
    float m_aspectRatio = 0;
    ZVKGpuBufferRef m_fractionalWidthOfAPixelBuffer;
    ZVKGpuBufferRef m_aspectRatioBuffer;
};

// Pixellate blocks drawn as dots of `dotScaling` of the block.
class ZVK_EXPORT ZVKPolkaDotBlendoraPostprocessingFilter : public ZVKPixellateBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKPolkaDotBlendoraPostprocessingFilter)
public:
    float dotScaling() const { return m_dotScaling; }
    void setDotScaling(float scaling);

private:
    float m_dotScaling = 0;
    ZVKGpuBufferRef m_dotScalingBuffer;
};

class ZVK_EXPORT ZVKPosterizeBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKPosterizeBlendoraPostprocessingFilter)
public:
    std::uint64_t colorLevels() const { return m_colorLevels; }
    void setColorLevels(std::uint64_t levels);

private:
    // An integer count, unlike the float parameters. As write() copies bytes as they are, the type
    // used when filling the buffer matters.
    std::uint64_t m_colorLevels = 0;
    ZVKGpuBufferRef m_colorLevelsBuffer;
};

class ZVK_EXPORT ZVKSepiaBlendoraPostprocessingFilter : public ZVKColorMatrixBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKSepiaBlendoraPostprocessingFilter)
public:
    // Static, so the matrix can be had without creating a filter.
    static ZVKColorMatrix sepiaMatrix();
};

// Dark edges on white.
class ZVK_EXPORT ZVKSketchBlendoraPostprocessingFilter : public ZVKEdgeDetectionBlendoraPostprocessingFilter {
    // The texel size setters and the size-dependent configuration come from edge detection.
    ZVK_FILTER_BOILERPLATE(ZVKSketchBlendoraPostprocessingFilter)
};

// Fades to `vignetteColor` between `vignetteStart` and `vignetteEnd` from the centre.
class ZVK_EXPORT ZVKVignetteBlendoraPostprocessingFilter : public ZVKBlendoraPostprocessingFilter {
    ZVK_FILTER_BOILERPLATE(ZVKVignetteBlendoraPostprocessingFilter)
public:
    const std::shared_ptr<ZVKColor>& vignetteColor() const { return m_vignetteColor; }
    void setVignetteColor(std::shared_ptr<ZVKColor> color);
    platform::Point vignetteCenter() const { return m_vignetteCenter; }
    void setVignetteCenter(platform::Point center);
    float vignetteStart() const { return m_vignetteStart; }
    void setVignetteStart(float start);
    float vignetteEnd() const { return m_vignetteEnd; }
    void setVignetteEnd(float end);
    const ZVKGpuBufferRef& vignetteCenterBuffer() const { return m_vignetteCenterBuffer; }

private:
    std::shared_ptr<ZVKColor> m_vignetteColor;
    platform::Point m_vignetteCenter;
    // With a start of 0.3 and an end of 0.7, the picture is untouched up to 0.3 from the centre,
    // fully vignetteColor past 0.7, and 0.5 lies mid-fade.
    float m_vignetteStart = 0;
    float m_vignetteEnd = 0;
    ZVKGpuBufferRef m_vignetteColorBuffer;
    ZVKGpuBufferRef m_vignetteCenterBuffer;
    ZVKGpuBufferRef m_vignetteStartBuffer;
    ZVKGpuBufferRef m_vignetteEndBuffer;
};
