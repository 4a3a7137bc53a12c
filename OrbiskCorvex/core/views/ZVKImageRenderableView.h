#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/views/ZVKImageViewOSX.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

// A still image: on screen through an image view, in the video through a texture of the image.
class ZVK_EXPORT ZVKImageRenderableView : public ZVKRenderableView {
public:
    explicit ZVKImageRenderableView(QWidget* parent = nullptr);
    // Sized to the image.
    ZVKImageRenderableView(QWidget* parent, const QImage& image);

    const QImage& image() const { return m_image; }
    void setImage(const QImage& image);
    bool useMipmapping() const override { return m_useImageMipmapping; }
    void setUseMipmapping(bool use) override;
    ZVKContentMode contentMode() const { return m_imageView->contentMode(); }
    void setContentMode(ZVKContentMode mode);
    ZVKImageViewOSX* imageView() const { return m_imageView; }
    ZVKTextureRef imageTexture() const { return m_imageTexture; }
    // Textures made from images so far.
    int texturesMade() const { return m_texturesMade; }

    void performRenderWithCompletion(RenderCompletion completion) override;
    QImage snapshot() override { return m_image; }
    bool isCustomMaskingLogicForRecord() const override { return true; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void makeTexture();

    QImage m_image;
    ZVKImageViewOSX* m_imageView = nullptr;
    ZVKTextureRef m_imageTexture;
    bool m_useImageMipmapping = false;
    int m_texturesMade = 0;
};
