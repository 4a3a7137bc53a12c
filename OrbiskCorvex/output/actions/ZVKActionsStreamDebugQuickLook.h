#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "platform/core/geometry/Geometry.h"

#include <QColor>
#include <QImage>

#include <map>
#include <string>
#include <vector>

// A picture of an actions stream for debugging: one step line per overlay item along a time axis
// of one pixel per second, rising at the item's create and stepping at its other commands.
class ZVK_EXPORT ZVKActionsStreamDebugQuickLook {
public:
    using CommandsMap = std::map<std::string, ZVKActionsStreamCommandList>;

    // 1024 × 300, origin at the bottom left.
    static QImage debugQuickLookObject(const ZVKActionsStream& stream);

    // Commands by identifier (empty identifiers left out), and without repeats of one type.
    static CommandsMap mapWithCommands(const ZVKActionsStreamCommandList& commands);
    static CommandsMap mapByRemoveSequentiallySameCommandsWithMap(const CommandsMap& map);
    // Colours from a list of eleven, in the map's key order; the count starts again per image.
    static std::map<std::string, QColor> colorsMapWithCommandsMap(const CommandsMap& map);
    static QColor nextColor();
    static void resetColorCounter();
    // 20, 25, 30, ... pixels, in the map's key order.
    static std::map<std::string, double> heightsMapWithCommandsMap(const CommandsMap& map);
    // The step line's points: from (2, 0), to each drawable command's time at the current height,
    // then up by the height for a create, down for any other type.
    static std::vector<platform::Point> pathWithCommands(const ZVKActionsStreamCommandList& commands, double height);
    static bool isDrawableCommandType(unsigned type) { return type >= 1 && type <= 6; }
};
