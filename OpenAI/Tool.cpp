/*
 * Reads and writes tool descriptions, the nested parameter schemas inside them, and the choice of
 * which tool to call. A schema recurses in one loop: a property map holds properties, a property
 * may hold an items schema, and that may hold another property map. The depth count travels along
 * this loop, and DecodingErrors are rethrown with the key of each level on the way out, so the
 * final error tells where in the document it arose. Writing goes the same way through the toJson
 * methods.
 */
#include "Tool.h"

#include "platform/core/Json.h"

namespace OpenAI {

using namespace platform::json;
using platform::DecodingError;
namespace pj = platform::json;
using Property = Tool::FunctionParameters::Property;
using Items = Property::Items;
using PropertyMap = std::map<QString, Property>;
using Strings = std::vector<QString>;
using JSONType = Tool::FunctionParameters::JSONType;

// Items and Property contain each other. Both are complete at this point, so the memberwise
// comparisons can be generated here.
bool Items::operator==(const Items& other) const = default;
bool Property::operator==(const Property& other) const = default;
bool Tool::FunctionParameters::operator==(const FunctionParameters& other) const = default;

namespace {

// Schemas nest through property maps. Real tool schemas are a few levels deep; a peer's document
// nested thousands of levels would otherwise exhaust the stack.
constexpr int maximumSchemaDepth = 64;

// The value constraints an element schema and a property schema share.
template <class Schema> void readConstraints(const Json& j, Schema& schema)
{
    // const and enum are C++ keywords, hence the trailing underscores in the members; the JSON
    // keys have none.
    schema.pattern = pj::optional<QString>(j, "pattern", KeySpelling::snakeOrCamel);
    schema.const_ = pj::optional<QString>(j, "const", KeySpelling::snakeOrCamel);
    schema.enum_ = pj::optional<Strings>(j, "enum", KeySpelling::snakeOrCamel);
    schema.multipleOf = pj::optional<int64_t>(j, "multipleOf", KeySpelling::snakeOrCamel);
    schema.minimum = pj::optional<double>(j, "minimum", KeySpelling::snakeOrCamel);
    schema.maximum = pj::optional<double>(j, "maximum", KeySpelling::snakeOrCamel);
    schema.minItems = pj::optional<int64_t>(j, "minItems", KeySpelling::snakeOrCamel);
    schema.maxItems = pj::optional<int64_t>(j, "maxItems", KeySpelling::snakeOrCamel);
    schema.uniqueItems = pj::optional<bool>(j, "uniqueItems", KeySpelling::snakeOrCamel);
}

template <class Schema> void writeConstraints(Json& j, const Schema& schema)
{
    // Keep this list in step with readConstraints: a constraint present in only one of them would
    // be lost between reading and writing.
    putOptional(j, "pattern", schema.pattern);
    putOptional(j, "const", schema.const_);
    putOptional(j, "enum", schema.enum_);
    putOptional(j, "multipleOf", schema.multipleOf);
    putOptional(j, "minimum", schema.minimum);
    putOptional(j, "maximum", schema.maximum);
    putOptional(j, "minItems", schema.minItems);
    putOptional(j, "maxItems", schema.maxItems);
    putOptional(j, "uniqueItems", schema.uniqueItems);
}

// Declared ahead because readPropertyMap calls it, and it reaches readPropertyMap again through
// readItems.
Property readProperty(const Json& j, int depth);

std::optional<PropertyMap> readPropertyMap(const Json& j, std::string_view key, int depth)
{
    const Json* member = findMember(j, key, KeySpelling::snakeOrCamel);
    // An absent or null map is no error and gives no value, while an empty object gives a map with
    // no entries.
    if (!member || member->is_null())
        return std::nullopt;
    try {
        if (!member->is_object())
            throwTypeMismatch("Dictionary", *member);
        // The only depth check needed, because every cycle of the recursion passes through here.
        // The outermost map has depth 0, so 64 nested maps with depths 0 to 63 are accepted and
        // the next one is refused, even if it is empty.
        if (depth >= maximumSchemaDepth)
            throw DecodingError(DecodingError::Kind::dataCorrupted, "Schema nested too deeply.");
        PropertyMap properties;
        for (auto it = member->begin(); it != member->end(); ++it) {
            try {
                // Null is tolerated for the map as a whole but not for one of its entries. The
                // throw sits inside the inner try so that the error also gets the entry's key.
                if (it->is_null())
                    throwValueNotFound("Dictionary");
                properties.emplace(QString::fromStdString(it.key()), readProperty(*it, depth + 1));
            } catch (const DecodingError& error) {
                // Prefixes are added from the inside out: a fault in property "city" gets "city"
                // here and then "properties" in the outer handler.
                throw error.prefixed(it.key());
            }
        }
        return properties;
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}

Items readItems(const Json& j, int depth)
{
    Items items;
    items.type = pj::required<JSONType>(j, "type", KeySpelling::snakeOrCamel);
    // An items schema can have properties but no items of its own, so the nesting continues only
    // through this map.
    items.properties = readPropertyMap(j, "properties", depth);
    readConstraints(j, items);
    return items;
}

Property readProperty(const Json& j, int depth)
{
    Property property;
    property.type = pj::required<JSONType>(j, "type", KeySpelling::snakeOrCamel);
    property.description = pj::optional<QString>(j, "description", KeySpelling::snakeOrCamel);
    property.format = pj::optional<QString>(j, "format", KeySpelling::snakeOrCamel);
    if (const Json* items = findMember(j, "items", KeySpelling::snakeOrCamel); items && !items->is_null()) {
        try {
            // Checked before readItems, so that a string or an array is reported as a type
            // mismatch at "items" and not as a missing "type".
            if (!items->is_object())
                throwTypeMismatch("Dictionary", *items);
            // Passes depth on unchanged, because only property maps count as levels. The
            // properties of an outermost map are read with depth 1, and so is a map inside their
            // items.
            property.items = readItems(*items, depth);
        } catch (const DecodingError& error) {
            throw error.prefixed("items");
        }
    }
    property.required = pj::optional<Strings>(j, "required", KeySpelling::snakeOrCamel);
    readConstraints(j, property);
    return property;
}

} // namespace

Items Items::fromJson(const Json& j)
{
    // Counting starts anew at 0, so the limit applies relative to the schema given here.
    return readItems(j, 0);
}

Json Items::toJson() const
{
    Json j = Json::object();
    j["type"] = encode(type);
    putOptional(j, "properties", properties);
    writeConstraints(j, *this);
    return j;
}

Property Property::fromJson(const Json& j)
{
    return readProperty(j, 0);
}

Json Property::toJson() const
{
    Json j = Json::object();
    j["type"] = encode(type);
    putOptional(j, "description", description);
    putOptional(j, "format", format);
    // Nested items and properties are written by their own toJson methods, so this recurses as
    // deep as the value is nested.
    putOptional(j, "items", items);
    putOptional(j, "required", required);
    writeConstraints(j, *this);
    return j;
}

Tool::FunctionParameters Tool::FunctionParameters::fromJson(const Json& j)
{
    FunctionParameters parameters;
    // The pj prefix is needed: inside this class the plain name required means the data member,
    // which hides the platform::json function.
    parameters.type = pj::required<JSONType>(j, "type", KeySpelling::snakeOrCamel);
    parameters.properties = readPropertyMap(j, "properties", 0);
    parameters.required = pj::optional<Strings>(j, "required", KeySpelling::snakeOrCamel);
    parameters.pattern = pj::optional<QString>(j, "pattern", KeySpelling::snakeOrCamel);
    parameters.const_ = pj::optional<QString>(j, "const", KeySpelling::snakeOrCamel);
    parameters.enum_ = pj::optional<Strings>(j, "enum", KeySpelling::snakeOrCamel);
    parameters.multipleOf = pj::optional<int64_t>(j, "multipleOf", KeySpelling::snakeOrCamel);
    // Whole numbers at this level, whereas Items and Property read minimum and maximum as double.
    // This is why readConstraints is not used here, nor are the array constraints read.
    parameters.minimum = pj::optional<int64_t>(j, "minimum", KeySpelling::snakeOrCamel);
    parameters.maximum = pj::optional<int64_t>(j, "maximum", KeySpelling::snakeOrCamel);
    return parameters;
}

Json Tool::FunctionParameters::toJson() const
{
    Json j = Json::object();
    j["type"] = encode(type);
    putOptional(j, "properties", properties);
    putOptional(j, "required", required);
    putOptional(j, "pattern", pattern);
    putOptional(j, "const", const_);
    putOptional(j, "enum", enum_);
    putOptional(j, "multipleOf", multipleOf);
    putOptional(j, "minimum", minimum);
    putOptional(j, "maximum", maximum);
    return j;
}

Tool Tool::fromJson(const Json& j)
{
    Tool tool;
    // Kept as the text that was read; it is not compared with any known tool type.
    tool.type = pj::required<QString>(j, "type", KeySpelling::snakeOrCamel);
    tool.name = pj::required<QString>(j, "name", KeySpelling::snakeOrCamel);
    tool.description = pj::required<QString>(j, "description", KeySpelling::snakeOrCamel);
    tool.parameters = pj::required<FunctionParameters>(j, "parameters", KeySpelling::snakeOrCamel);
    return tool;
}

Json Tool::toJson() const
{
    return Json { { "type", encode(type) }, { "name", encode(name) }, { "description", encode(description) },
        { "parameters", parameters.toJson() } };
}

ToolChoice ToolChoice::fromJson(const Json& j)
{
    if (j.is_string()) {
        const auto& text = j.get_ref<const Json::string_t&>();
        // The match is exact and case-sensitive, so "Auto" ends in the error below.
        if (text == "none")
            return none();
        if (text == "auto")
            return automatic();
        if (text == "required")
            return required();
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid value for enum.");
    }
    // Anything else must be {"function": {"name": ...}}; its "type" is not looked at.
    const auto function = pj::required<std::map<QString, QString>>(j, "function", KeySpelling::snakeOrCamel);
    // The map type above requires each member of "function" to be a string, not just "name"; only
    // "name" is used.
    const auto name = function.find(QStringLiteral("name"));
    if (name == function.end())
        throwDataCorrupted("function", "Missing function name.");
    // Qualified because the local variable function hides the static method of that name.
    return ToolChoice::function(name->second);
}

Json ToolChoice::toJson() const
{
    switch (kind) {
    case Kind::function:
        // Writes a "type" for the receiver although fromJson ignores it. A choice of function
        // "lookup" becomes an object with type "function" and a nested object with name "lookup".
        return Json { { "type", "function" }, { "function", Json { { "name", functionName.toStdString() } } } };
    case Kind::auto_:
        return "auto";
    case Kind::none:
        return "none";
    case Kind::required:
        return "required";
    }
    // Reached only if kind matches none of the cases above; it gives the function a defined result
    // on that path too.
    return "auto";
}

void to_json(Json& j, const Tool& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Tool& value)
{
    // Assigns only after the read has succeeded, so a throw leaves value as it was.
    value = Tool::fromJson(j);
}
void to_json(Json& j, const ToolChoice& value)
{
    j = value.toJson();
}
void from_json(const Json& j, ToolChoice& value)
{
    value = ToolChoice::fromJson(j);
}

} // namespace OpenAI
