/*
 * Gives each item a random upper-case UUID as its identifier, and writes clip ranges as text in
 * seconds with five decimals.
 */
#include "ZVKCompositionItem.h"

#include "ZVKCompositionClipTimeRange.h"

#include <QUuid>

#include <cstdio>

ZVKCompositionItem::ZVKCompositionItem()
    : m_identifier(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString())
{
}

std::string ZVKCompositionClipTimeRange::description() const
{
    char text[96];
    std::snprintf(text, sizeof text, "<ZVKCompositionClipTimeRange> startTime: %0.5f, duration: %0.5f",
        startTime.seconds(), duration.seconds());
    return text;
}
