#include "Tool.h"

#include "Coding.h"

namespace OpenAI {

using namespace Coding;
using Property = Tool::FunctionParameters::Property;
using Items = Property::Items;
using PropertyMap = std::map<QString, Property>;
using Strings = std::vector<QString>;
using JSONType = Tool::FunctionParameters::JSONType;

bool Items::operator==(const Items& other) const = default;
bool Property::operator==(const Property& other) const = default;
bool Tool::FunctionParameters::operator==(const FunctionParameters& other) const = default;

namespace {

// Schemas nest through property maps. Real tool schemas are a few levels deep; a peer's document
// nested thousands of levels would otherwise exhaust the stack.
constexpr int maximumSchemaDepth = 64;

// The value constraints an element schema and a property schema share.
template <class Schema>
void readConstraints(const Json& j, Schema& schema)
{
    schema.pattern = optionalMember<QString>(j, "pattern");
    schema.const_ = optionalMember<QString>(j, "const");
    schema.enum_ = optionalMember<Strings>(j, "enum");
    schema.multipleOf = optionalMember<int64_t>(j, "multipleOf");
    schema.minimum = optionalMember<double>(j, "minimum");
    schema.maximum = optionalMember<double>(j, "maximum");
    schema.minItems = optionalMember<int64_t>(j, "minItems");
    schema.maxItems = optionalMember<int64_t>(j, "maxItems");
    schema.uniqueItems = optionalMember<bool>(j, "uniqueItems");
}

template <class Schema>
void writeConstraints(Json& j, const Schema& schema)
{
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

Property readProperty(const Json& j, int depth);

std::optional<PropertyMap> readPropertyMap(const Json& j, std::string_view key, int depth)
{
    const Json* member = findMember(j, key);
    if (!member || member->is_null())
        return std::nullopt;
    try {
        if (!member->is_object())
            throwTypeMismatch("Dictionary", *member);
        if (depth >= maximumSchemaDepth)
            throw DecodingError(DecodingError::Kind::dataCorrupted, "Schema nested too deeply.");
        PropertyMap properties;
        for (auto it = member->begin(); it != member->end(); ++it) {
            try {
                if (it->is_null())
                    throwValueNotFound("Dictionary");
                properties.emplace(QString::fromStdString(it.key()), readProperty(*it, depth + 1));
            } catch (const DecodingError& error) {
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
    items.type = requiredMember<JSONType>(j, "type");
    items.properties = readPropertyMap(j, "properties", depth);
    readConstraints(j, items);
    return items;
}

Property readProperty(const Json& j, int depth)
{
    Property property;
    property.type = requiredMember<JSONType>(j, "type");
    property.description = optionalMember<QString>(j, "description");
    property.format = optionalMember<QString>(j, "format");
    if (const Json* items = findMember(j, "items"); items && !items->is_null()) {
        try {
            if (!items->is_object())
                throwTypeMismatch("Dictionary", *items);
            property.items = readItems(*items, depth);
        } catch (const DecodingError& error) {
            throw error.prefixed("items");
        }
    }
    property.required = optionalMember<Strings>(j, "required");
    readConstraints(j, property);
    return property;
}

} // namespace

Items Items::fromJson(const Json& j)
{
    return readItems(j, 0);
}

Json Items::toJson() const
{
    Json j = Json::object();
    j["type"] = write(type);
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
    j["type"] = write(type);
    putOptional(j, "description", description);
    putOptional(j, "format", format);
    putOptional(j, "items", items);
    putOptional(j, "required", required);
    writeConstraints(j, *this);
    return j;
}

Tool::FunctionParameters Tool::FunctionParameters::fromJson(const Json& j)
{
    FunctionParameters parameters;
    parameters.type = requiredMember<JSONType>(j, "type");
    parameters.properties = readPropertyMap(j, "properties", 0);
    parameters.required = optionalMember<Strings>(j, "required");
    parameters.pattern = optionalMember<QString>(j, "pattern");
    parameters.const_ = optionalMember<QString>(j, "const");
    parameters.enum_ = optionalMember<Strings>(j, "enum");
    parameters.multipleOf = optionalMember<int64_t>(j, "multipleOf");
    parameters.minimum = optionalMember<int64_t>(j, "minimum");
    parameters.maximum = optionalMember<int64_t>(j, "maximum");
    return parameters;
}

Json Tool::FunctionParameters::toJson() const
{
    Json j = Json::object();
    j["type"] = write(type);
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
    tool.type = requiredMember<QString>(j, "type");
    tool.name = requiredMember<QString>(j, "name");
    tool.description = requiredMember<QString>(j, "description");
    tool.parameters = requiredMember<FunctionParameters>(j, "parameters");
    return tool;
}

Json Tool::toJson() const
{
    return Json { { "type", write(type) }, { "name", write(name) }, { "description", write(description) },
        { "parameters", parameters.toJson() } };
}

ToolChoice ToolChoice::fromJson(const Json& j)
{
    if (j.is_string()) {
        const auto& text = j.get_ref<const Json::string_t&>();
        if (text == "none")
            return none();
        if (text == "auto")
            return automatic();
        if (text == "required")
            return required();
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid value for enum.");
    }
    // Anything else must be {"function": {"name": ...}}; its "type" is not looked at.
    const auto function = requiredMember<std::map<QString, QString>>(j, "function");
    const auto name = function.find(QStringLiteral("name"));
    if (name == function.end())
        throwDataCorrupted("function", "Missing function name.");
    return ToolChoice::function(name->second);
}

Json ToolChoice::toJson() const
{
    switch (kind) {
    case Kind::function:
        return Json { { "type", "function" }, { "function", Json { { "name", functionName.toStdString() } } } };
    case Kind::auto_:
        return "auto";
    case Kind::none:
        return "none";
    case Kind::required:
        return "required";
    }
    return "auto";
}

void to_json(Json& j, const Tool& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Tool& value)
{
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
