/*
 * Keeps a still image in two forms: an image view paints it on screen, and a texture made from it
 * goes into the video. setImage() updates both, and performRenderWithCompletion() wraps the
 * current texture in a context. The content mode lives in the image view alone, so screen and
 * video share it.
 */
#include "OrbiskCorvex/core/views/ZVKImageRenderableView.h"

#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"

#include <QResizeEvent>

ZVKImageRenderableView::ZVKImageRenderableView(QWidget* parent)
    : ZVKRenderableView(parent, WithoutContentView {})
{
    m_imageView = new ZVKImageViewOSX(this);
    m_imageView->setGeometry(rect());
}

ZVKImageRenderableView::ZVKImageRenderableView(QWidget* parent, const QImage& image)
    : ZVKImageRenderableView(parent)
{
    resize(image.size());
    setImage(image);
}

void ZVKImageRenderableView::makeTexture()
{
    // While hidden on the video no texture is made, and any earlier one stays in place.
    if (hiddenOnVideo())
        return;
    m_imageTexture = ZVKTextureLoader::textureFromImage(m_image, m_useImageMipmapping);
    ++m_texturesMade;
}

void ZVKImageRenderableView::setImage(const QImage& image)
{
    // QImage compares pixels, so an equal copy doesn't cost a new texture either.
    if (image == m_image)
        return;
    m_image = image;
    if (!image.isNull()) {
        m_imageView->setImage(image);
        makeTexture();
        m_imageView->show();
    } else {
        // Off the screen; the video keeps the last image's texture.
        m_imageView->hide();
    }
    setNeedsToBeUpdatedAndWaitUntilSceenRefresh();
}

void ZVKImageRenderableView::setUseMipmapping(bool use)
{
    if (use == m_useImageMipmapping)
        return;
    m_useImageMipmapping = use;
    // Mipmapping is chosen when the texture is made, so a change needs a new one.
    if (!m_image.isNull())
        makeTexture();
}

void ZVKImageRenderableView::setContentMode(ZVKContentMode mode)
{
    if (mode == m_imageView->contentMode())
        return;
    m_imageView->setContentMode(mode);
    setNeedsToBeUpdatedAndWaitUntilSceenRefresh();
}

void ZVKImageRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    // Without a texture the offscreen context is left as it was and the completion gets false.
    const bool rendered = bool(m_imageTexture);
    if (rendered) {
        auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithMetalTexture(m_imageTexture);
        context->setContentMode(contentMode());
        setOffscreenContext(context);
    }
    if (completion)
        completion(rendered);
}

void ZVKImageRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    m_imageView->setGeometry(rect());
}
