/*
 * Keeps a versioned list of commands and converts it to and from XML. Both constructors normalise
 * the version, which then decides whether a video size is written and how each command is
 * serialised. Reading builds a dictionary tree from the text, walks it with helpers that throw
 * Malformed on an unexpected structure, and turns that into a null result. Editing works on the
 * shared command list, which must hold no null entries.
 */
#include "ZVKActionsStream.h"

#include "OrbiskCorvex/output/utilities/_ZVKDecimalText.h"
#include "OrbiskCorvex/output/xml/ZVKXMLDictionaryReader.h"
#include "OrbiskCorvex/output/xml/ZVKXMLWithCDATA.h"

#include <algorithm>
#include <cmath>

namespace {

// Both constructors pass through here, so m_version never holds ZVKActionsStreamVersionDefault and
// later checks need only look for 1_0.
int normalisedVersion(int version)
{
    return version == ZVKActionsStreamVersionDefault ? ZVKActionsStreamVersion1_0 : version;
}

// A surprise in the parsed structure: the whole stream is refused.
struct Malformed { };

// The first element of the child list `name`; nothing when there is no such child.
const ZVKValue* firstChild(const ZVKDictionary& node, const char* name)
{
    // A missing child and an empty list both read as null. A value that is no list throws, which
    // ends the whole parse.
    const ZVKValue* value = node.find(name);
    if (!value)
        return nullptr;
    const ZVKValue::Array* list = value->toArray();
    if (!list)
        throw Malformed {};
    return list->empty() ? nullptr : &list->front();
}

// Text comes either as a plain string or under kZVKXMLTextKey in a dictionary. A dictionary
// without text gives nothing, while any other kind of value throws.
std::optional<std::string> elementText(const ZVKValue* element)
{
    if (!element)
        return std::nullopt;
    if (const std::string* text = element->toString())
        return *text;
    if (const ZVKDictionary* node = element->toDictionary()) {
        if (const std::string* text = node->value(kZVKXMLTextKey).toString())
            return *text;
        return std::nullopt;
    }
    throw Malformed {};
}

// A side of the video in points; what is no such number (missing, negative, not finite) reads 0.
float videoSide(const std::optional<std::string>& text)
{
    const float side = _ZVKLeadingDecimal<float>(text.value_or("0")).value_or(0.0f);
    return std::isfinite(side) && side > 0 ? side : 0.0f;
}

} // namespace

ZVKActionsStream::ZVKActionsStream(int version)
    : m_version(normalisedVersion(version))
{
}

ZVKActionsStream::ZVKActionsStream(int version, platform::Size videoSize, ZVKActionsStreamCommandList commands)
    : m_commands(std::move(commands))
    , m_version(normalisedVersion(version))
{
    // Other versions neither write nor read a video size, so here theirs stays at the default.
    if (m_version == ZVKActionsStreamVersion1_0)
        m_videoSize = videoSize;
    // Later code dereferences commands unchecked, so nulls must stay out. pushCommand keeps the
    // same rule, and so must anyone writing through commands().
    std::erase(m_commands, nullptr);
}

ZVKActionsStreamRef ZVKActionsStream::copy() const
{
    auto copied = std::make_shared<ZVKActionsStream>(m_version);
    // Set directly, so a size given through setVideoSize survives the copy even for versions whose
    // constructor drops it.
    copied->m_videoSize = m_videoSize;
    for (const auto& command : m_commands)
        copied->m_commands.push_back(command->copy());
    return copied;
}

bool ZVKActionsStream::isEqualToActionsStream(const ZVKActionsStream& other) const
{
    // Equal list sizes make the index below valid for both lists. Order counts: the same commands
    // in another order are not equal.
    if (m_version != other.m_version || !(m_videoSize == other.m_videoSize)
        || m_commands.size() != other.m_commands.size())
        return false;
    for (size_t i = 0; i < m_commands.size(); ++i) {
        if (!(*m_commands[i] == *other.m_commands[i]))
            return false;
    }
    return true;
}

std::size_t ZVKActionsStream::hash() const
{
    std::size_t h = std::hash<int>()(m_version);
    std::size_t list = 0;
    // Multiplying by 31 makes order count, as equality does: hashes 2 then 3 give 65, and 3 then 2
    // give 95.
    for (const auto& command : m_commands)
        list = list * 31 + command->hash();
    return h ^ list
        ^ std::hash<std::string>()(std::to_string(m_videoSize.width) + "x" + std::to_string(m_videoSize.height));
}

void ZVKActionsStream::pushCommand(const ZVKActionsStreamCommandRef& command)
{
    if (command)
        m_commands.push_back(command);
}

void ZVKActionsStream::pushCommandsFromArray(const ZVKActionsStreamCommandList& commands)
{
    for (const auto& command : commands)
        pushCommand(command);
}

void ZVKActionsStream::removeCommand(const ZVKActionsStreamCommandRef& command)
{
    if (command)
        std::erase_if(m_commands, [&](const auto& c) { return *c == *command; });
}

void ZVKActionsStream::removeCommands(const ZVKActionsStreamCommandList& commands)
{
    for (const auto& command : commands)
        removeCommand(command);
}

void ZVKActionsStream::removeCommandAtIndex(std::int32_t index)
{
    // An index outside the list is ignored and leaves the stream as it was.
    if (index < 0 || size_t(index) >= m_commands.size())
        return;
    m_commands.erase(m_commands.begin() + index);
}

void ZVKActionsStream::removeCommandAtIndexes(const ZVKIndexSet& indexes)
{
    removeIndexes(indexes);
}

ZVKActionsStreamCommandList ZVKActionsStream::removeIndexes(const ZVKIndexSet& indexes)
{
    // One pass over the old positions, so no removal shifts a later index: {0, 2} on A, B, C, D
    // returns A, C and keeps B, D in order. Indexes past the end match nothing.
    ZVKActionsStreamCommandList removed;
    ZVKActionsStreamCommandList kept;
    for (size_t i = 0; i < m_commands.size(); ++i)
        (indexes.contains(i) ? removed : kept).push_back(m_commands[i]);
    m_commands = std::move(kept);
    return removed;
}

std::string ZVKActionsStream::description() const
{
    std::string out = "<ZVKActionsStream>";
    for (const auto& command : m_commands)
        out += "\n" + command->description();
    return out + "\n";
}

int ZVKActionsStream::versionFromString(const std::optional<std::string>& text)
{
    // An absent text equals neither literal and so falls through to 1.0.
    if (text == "1.3")
        return ZVKActionsStreamVersion1_3;
    if (text == "1.4")
        return ZVKActionsStreamVersion1_4;
    return ZVKActionsStreamVersion1_0;
}

std::optional<std::string> ZVKActionsStream::versionString(int version)
{
    switch (version) {
    case ZVKActionsStreamVersionDefault:
    case ZVKActionsStreamVersion1_0:
        return "1.0";
    case ZVKActionsStreamVersion1_3:
        return "1.3";
    case ZVKActionsStreamVersion1_4:
        return "1.4";
    // The constructors store numbers they do not know, such as 7, and those have no text.
    default:
        return std::nullopt;
    }
}

std::string ZVKActionsStream::serializeToString()
{
    // Reorders m_commands itself, so indexes taken before this call may point at other commands
    // afterwards.
    ZVKActionsStreamCommand::sortCommands(m_commands);
    ZVKValue::Array cmds;
    for (const auto& command : m_commands) {
        ZVKDictionary serialized = command->serializeWithVersion(m_version);
        // A command that serialises to nothing in this version is left out of the text but stays
        // in the list.
        if (!serialized.empty())
            cmds.push_back(std::move(serialized));
    }
    ZVKDictionary commandsNode;
    if (!cmds.empty())
        commandsNode.set("cmd", std::move(cmds));
    ZVKDictionary composition;
    composition.set(kZVKXMLAttributesKey, ZVKDictionary { { "version", versionAsString().value_or(std::string()) } });
    composition.set("commands", std::move(commandsNode));
    if (m_version == ZVKActionsStreamVersion1_0) {
        composition.set(
            "original_video_size", ZVKDictionary { { "width", m_videoSize.width }, { "height", m_videoSize.height } });
    }
    return "<?xml version=\"1.0\"?>"
        + ZVKInnerXMLWithCDATA(ZVKDictionary { { "composition", std::move(composition) } });
}

ZVKActionsStreamRef ZVKActionsStream::deserializeFromActionsStreamString(
    const std::string& text, const std::optional<std::string>& baseDirectory)
{
    const auto root = ZVKXMLDictionaryReader::dictionaryWithXMLString(text);
    if (!root || root->value(kZVKXMLNameKey).toString() == nullptr
        || *root->value(kZVKXMLNameKey).toString() != "composition")
        return nullptr;
    try {
        std::optional<std::string> versionText;
        // A version child wins over the attribute, which is not consulted even if the child has no
        // text.
        if (root->contains("version"))
            versionText = elementText(firstChild(*root, "version"));
        else if (const std::string* attribute = root->value("_version").toString())
            versionText = *attribute;
        // Settled first, since both the video size and the commands are read according to it.
        const int version = versionFromString(versionText);

        platform::Size size;
        if (version == ZVKActionsStreamVersion1_0) {
            if (const ZVKValue* original = firstChild(*root, "original_video_size")) {
                if (const ZVKDictionary* node = original->toDictionary()) {
                    size.width = videoSide(elementText(firstChild(*node, "width")));
                    size.height = videoSide(elementText(firstChild(*node, "height")));
                }
            }
        }

        ZVKActionsStreamCommandList commands;
        if (const ZVKValue* commandsNode = firstChild(*root, "commands")) {
            if (const ZVKDictionary* node = commandsNode->toDictionary()) {
                if (const ZVKValue* cmdList = node->find("cmd")) {
                    const ZVKValue::Array* cmds = cmdList->toArray();
                    // The structure is strict but the entries are lenient: a cmd that is no list
                    // refuses the stream, whereas a single entry that is no dictionary or yields
                    // no command is skipped and the rest are kept.
                    if (!cmds)
                        throw Malformed {};
                    for (const ZVKValue& cmd : *cmds) {
                        const ZVKDictionary* attributes = cmd.toDictionary();
                        if (!attributes)
                            continue;
                        if (auto command
                            = ZVKActionsStreamCommand::deserializeWithDictionary(*attributes, baseDirectory, version))
                            commands.push_back(std::move(command));
                    }
                }
            }
        }
        return std::make_shared<ZVKActionsStream>(version, size, std::move(commands));
    } catch (const Malformed&) {
        // Reached from firstChild, elementText or the cmd check. Commands read so far are dropped,
        // so a caller gets a whole stream or none.
        return nullptr;
    }
}
