/*
 * Switches three QPainter render hints together, off for speed or on for quality; they stay set on
 * the painter until changed or restored, and its other hints are left alone.
 */
#include "ZVKDrawingQuality.h"

#include <QPainter>

void CGContextSetupForFastRendering(QPainter* context)
{
    if (!context)
        return;
    context->setRenderHint(QPainter::SmoothPixmapTransform, false);
    context->setRenderHint(QPainter::Antialiasing, false);
    context->setRenderHint(QPainter::TextAntialiasing, false);
}

void CGContextSetupForHighQualityRendering(QPainter* context)
{
    if (!context)
        return;
    context->setRenderHint(QPainter::SmoothPixmapTransform, true);
    context->setRenderHint(QPainter::Antialiasing, true);
    context->setRenderHint(QPainter::TextAntialiasing, true);
}
