/*
 * Draws a stream's commands as coloured step lines, one for each overlay item. The commands are
 * grouped by identifier, thinned so that a run of one type counts once, and turned into points
 * that a painter joins. Colours and heights are both handed out by walking the same sorted map, so
 * an item's place in key order settles its look. The colour counter is shared by the whole
 * process, so it is reset before the colours of a picture are dealt out.
 */
#include "ZVKActionsStreamDebugQuickLook.h"

#include <QPainter>
#include <QPainterPath>

#include <atomic>

namespace {

std::atomic<unsigned> colorCounter { 0 };

const std::vector<QColor>& colors()
{
    static const std::vector<QColor> list { Qt::red, QColor::fromRgbF(1, 0.5, 0), Qt::yellow, Qt::green, Qt::blue,
        QColor::fromRgbF(0.5, 0, 0.5), QColor::fromRgbF(0, 0, 0), QColor::fromRgbF(1, 1, 1), Qt::cyan, Qt::magenta,
        QColor::fromRgbF(0.5, 0.5, 0.5) };
    return list;
}

} // namespace

ZVKActionsStreamDebugQuickLook::CommandsMap ZVKActionsStreamDebugQuickLook::mapWithCommands(
    const ZVKActionsStreamCommandList& commands)
{
    CommandsMap map;
    for (const auto& command : commands) {
        if (!command->viewIdentifier().empty())
            map[command->viewIdentifier()].push_back(command);
    }
    return map;
}

ZVKActionsStreamDebugQuickLook::CommandsMap ZVKActionsStreamDebugQuickLook::mapByRemoveSequentiallySameCommandsWithMap(
    const CommandsMap& map)
{
    CommandsMap result;
    for (const auto& [identifier, commands] : map) {
        auto& kept = result[identifier];
        for (const auto& command : commands) {
            // Only the last kept command is compared, so create, move, move, close becomes create,
            // move, close, while a move that comes back after another type stays. The first of a
            // run survives, and its time is the one drawn.
            if (kept.empty() || kept.back()->commandType != command->commandType)
                kept.push_back(command);
        }
    }
    return result;
}

QColor ZVKActionsStreamDebugQuickLook::nextColor()
{
    // fetch_add returns the value before the addition, so the first call after a reset gives red;
    // the remainder wraps round the list, and a twelfth item gets red again.
    return colors()[colorCounter.fetch_add(1) % colors().size()];
}

void ZVKActionsStreamDebugQuickLook::resetColorCounter()
{
    colorCounter = 0;
}

std::map<std::string, QColor> ZVKActionsStreamDebugQuickLook::colorsMapWithCommandsMap(const CommandsMap& map)
{
    std::map<std::string, QColor> result;
    for (const auto& entry : map)
        result[entry.first] = nextColor();
    return result;
}

std::map<std::string, double> ZVKActionsStreamDebugQuickLook::heightsMapWithCommandsMap(const CommandsMap& map)
{
    std::map<std::string, double> result;
    double height = 20;
    for (const auto& entry : map) {
        result[entry.first] = height;
        height += 5;
    }
    return result;
}

std::vector<platform::Point> ZVKActionsStreamDebugQuickLook::pathWithCommands(
    const ZVKActionsStreamCommandList& commands, double height)
{
    std::vector<platform::Point> points { { 2, 0 } };
    for (const auto& command : commands) {
        if (!isDrawableCommandType(command->commandType))
            continue;
        // Read before the first push, as both new points start from this level. With height 20, a
        // create at 10 and a move at 15 give (2, 0), (10, 0), (10, 20), (15, 20), (15, 0).
        const double y = points.back().y;
        points.push_back({ double(command->time), y });
        points.push_back({ double(command->time),
            command->commandType == ZVKActionsStreamCommandTypeCreate ? y + height : y - height });
    }
    return points;
}

QImage ZVKActionsStreamDebugQuickLook::debugQuickLookObject(const ZVKActionsStream& stream)
{
    resetColorCounter();
    const ZVKActionsStreamCommandList commands = stream.commands();
    const auto map = mapByRemoveSequentiallySameCommandsWithMap(mapWithCommands(commands));
    const auto colorsMap = colorsMapWithCommandsMap(map);
    const auto heights = heightsMapWithCommandsMap(map);
    QImage image(1024, 300, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Bottom-left origin, as the picture is read.
    painter.translate(0, image.height());
    // The flip works with the translation above: a point at y is painted at 300 - y, so a line at
    // 20 lies on row 280.
    painter.scale(1, -1);
    for (const auto& [identifier, list] : map) {
        const auto points = pathWithCommands(list, heights.at(identifier));
        QPainterPath path(QPointF(points.front().x, points.front().y));
        for (size_t i = 1; i < points.size(); ++i)
            path.lineTo(points[i].x, points[i].y);
        QColor color = colorsMap.at(identifier);
        color.setAlphaF(1);
        painter.setPen(QPen(color, 1));
        painter.drawPath(path);
    }
    return image;
}
