/*
 * Checks the JSON form of function tools, their recursive parameter schemas and the tool choice.
 * Schemas are built as records or as JSON, converted, and compared with the expected form or with
 * the original after a round trip. Parameters is the top of a schema, its properties are Property
 * values, and an array property describes its elements through Items, which can hold properties
 * again. That recursion is why the file also tests deep nesting. Refused input is checked by error
 * kind and path, and bounds that JSON cannot express are checked at encoding.
 */
#include "OpenAI/ClientEvent.h"
#include "OpenAI/Session.h"
#include "RecordsTestSupport.h"

#include <cmath>

using namespace OpenAI;
using namespace records_test;

using Parameters = Session::Tool::FunctionParameters;
using Property = Parameters::Property;
using Items = Property::Items;
using JSONType = Parameters::JSONType;

namespace {

Property described(JSONType type, QString description)
{
    Property property;
    property.type = type;
    property.description = std::move(description);
    return property;
}

} // namespace

TEST(ToolWriting, GenerateTextContentToolShape)
{
    Session::Tool tool;
    tool.type = "function";
    tool.name = "generate_text_content";
    tool.description = "Writes text.";
    tool.parameters.type = JSONType::object;
    // The map is keyed by property name and keeps no insertion order, whereas required is a list
    // and is written in the order given.
    tool.parameters.properties = std::map<QString, Property> {
        { "topic", described(JSONType::string, "The topic") },
        { "content_type", described(JSONType::string, "The kind") },
        { "audience", described(JSONType::string, "Readers") },
        { "length", described(JSONType::string, "How long") },
    };
    tool.parameters.required = std::vector<QString> { "topic", "content_type", "audience", "length" };

    // nlohmann turns a braced list into an object only when every element is a pair that starts
    // with a string. The four plain names under required therefore become an array.
    const Json expected = {
        { "type", "function" },
        { "name", "generate_text_content" },
        { "description", "Writes text." },
        { "parameters",
            { { "type", "object" },
                { "properties",
                    { { "topic", { { "type", "string" }, { "description", "The topic" } } },
                        { "content_type", { { "type", "string" }, { "description", "The kind" } } },
                        { "audience", { { "type", "string" }, { "description", "Readers" } } },
                        { "length", { { "type", "string" }, { "description", "How long" } } } } },
                { "required", { "topic", "content_type", "audience", "length" } } } },
    };
    EXPECT_EQ(tool.toJson(), expected);
    EXPECT_EQ(Session::Tool::fromJson(expected), tool);
}

TEST(ToolWriting, EmptyAndAbsentPropertyMapsDiffer)
{
    // No property map and an empty one are separate states: the first writes no key, the second
    // writes an empty object. Collapsing them would change the schema on a round trip.
    Parameters none;
    Parameters empty;
    empty.properties = std::map<QString, Property> {};
    EXPECT_FALSE(none.toJson().contains("properties"));
    EXPECT_EQ(empty.toJson().at("properties"), Json::object());
    EXPECT_EQ(Parameters::fromJson(empty.toJson()), empty);
    EXPECT_NE(none, empty);
}

TEST(ToolWriting, RecursiveSchemaRoundTripsAtEveryDepth)
{
    // Built from the innermost level outwards: root is an array of objects with rows, and rows is
    // an array of objects with Label. The capital in Label matters because property names are data
    // and must pass through unchanged, even though schema keywords are accepted in two spellings.
    Items leafItems;
    leafItems.type = JSONType::object;
    leafItems.properties = std::map<QString, Property> { { "Label", described(JSONType::string, "Capitalised name") } };
    leafItems.minItems = 1;

    Property inner;
    inner.type = JSONType::array;
    inner.items = leafItems;
    inner.uniqueItems = true;

    Items outerItems;
    outerItems.type = JSONType::object;
    outerItems.properties = std::map<QString, Property> { { "rows", inner } };
    // Each level carries different constraints, so one lost or attached to the wrong level makes
    // the final comparison fail.
    outerItems.minimum = 0.5;
    outerItems.maximum = 9.75;

    Property root;
    root.type = JSONType::array;
    root.items = outerItems;
    root.maxItems = 3;
    root.enum_ = std::vector<QString> { "a", "b" };
    root.const_ = QString("a");

    const Json j = root.toJson();
    // The chain of at() calls throws if a level is absent. The result refers into j, so j has to
    // stay alive while label is used.
    const Json& label = j.at("items").at("properties").at("rows").at("items").at("properties").at("Label");
    EXPECT_EQ(label.at("description"), "Capitalised name");
    EXPECT_EQ(j.at("items").at("properties").at("rows").at("uniqueItems"), true);
    EXPECT_EQ(j.at("maxItems"), 3);
    EXPECT_EQ(Property::fromJson(j), root);
}

TEST(ToolReading, SchemaKeywordsInBothSpellingsAndNumberKinds)
{
    // Snake-case spellings are accepted on reading, although writing uses camel case such as
    // uniqueItems and maxItems.
    EXPECT_EQ(Property::fromJson({ { "type", "array" }, { "min_items", 2 } }).minItems, 2);
    EXPECT_EQ(Property::fromJson({ { "type", "integer" }, { "multiple_of", 5 } }).multipleOf, 5);
    EXPECT_EQ(Property::fromJson({ { "type", "number" }, { "minimum", 1.5 } }).minimum, 1.5);
    // The same keyword behaves differently by level: a Property takes 1.5 as its minimum, while
    // Parameters refuses the fraction as a bad value.
    expectDecodingError(
        [] {
            Parameters::fromJson({ { "type", "object" }, { "minimum", 1.5 } });
        },
        Kind::dataCorrupted, "minimum");
    expectDecodingError(
        [] {
            // The inner list becomes the array "a", 1, so the error points to its second element.
            // Enum entries must be strings and are not converted.
            Property::fromJson({ { "type", "string" }, { "enum", { "a", 1 } } });
        },
        Kind::typeMismatch, "enum.Index 1");
    expectDecodingError(
        [] {
            Property::fromJson({ { "type", "string" }, { "const", 3 } });
        },
        Kind::typeMismatch, "const");
    expectDecodingError([] { Property::fromJson({ { "type", "String" } }); }, Kind::dataCorrupted, "type");
    expectDecodingError(
        [] {
            // A number does not stand in for a boolean, so 1 is refused rather than read as true.
            Property::fromJson({ { "type", "array" }, { "uniqueItems", 1 } });
        },
        Kind::typeMismatch, "uniqueItems");
    expectDecodingError(
        [] {
            // The other members are present and valid, which leaves the missing description as the
            // only cause of the error.
            Session::Tool::fromJson(
                { { "type", "function" }, { "name", "f" }, { "parameters", { { "type", "object" } } } });
        },
        Kind::keyNotFound, "description");
}

TEST(ToolEquality, PropertyOrderDoesNotMatter)
{
    const Json a = { { "type", "object" },
        { "properties", { { "x", { { "type", "string" } } }, { "y", { { "type", "number" } } } } } };
    // Members are listed in the reverse order of the first schema at both levels, yet the decoded
    // records must be equal.
    const Json b = Json::parse(R"({"properties":{"y":{"type":"number"},"x":{"type":"string"}},"type":"object"})");
    EXPECT_EQ(Parameters::fromJson(a), Parameters::fromJson(b));
}

TEST(ToolChoiceCoding, WritesAndReadsEachCase)
{
    EXPECT_EQ(Session::ToolChoice::required().toJson(), "required");
    EXPECT_EQ(Session::ToolChoice::none().toJson(), "none");
    EXPECT_EQ(Session::ToolChoice::automatic().toJson(), "auto");
    // Choosing a particular function needs an object with the name nested under function; the
    // other three choices are plain strings.
    EXPECT_EQ(Session::ToolChoice::function("find_video").toJson(),
        Json({ { "type", "function" }, { "function", { { "name", "find_video" } } } }));

    EXPECT_EQ(Session::ToolChoice::fromJson("required"), Session::ToolChoice::required());
    // The function member alone decides the case. Reading works without a type and, as the next
    // check shows, also with an unrelated one.
    EXPECT_EQ(Session::ToolChoice::fromJson(Json({ { "function", { { "name", "find_video" } } } })),
        Session::ToolChoice::function("find_video"));
    EXPECT_EQ(Session::ToolChoice::fromJson(Json({ { "type", "other" }, { "function", { { "name", "f" } } } })),
        Session::ToolChoice::function("f"));
    EXPECT_NE(Session::ToolChoice::function("a"), Session::ToolChoice::function("b"));

    // A bare "function" carries no name, so it is refused like any unknown word. The value is
    // itself the root, hence the empty path.
    expectDecodingError(
        [] { Session::ToolChoice::fromJson("function"); }, Kind::dataCorrupted, "", "Invalid value for enum.");
    expectDecodingError(
        [] { Session::ToolChoice::fromJson("Auto"); }, Kind::dataCorrupted, "", "Invalid value for enum.");
    expectDecodingError(
        [] {
            // An absent name is reported at function with its own message, not as keyNotFound at
            // function.name. Only a name that is present with the wrong type, as further below,
            // puts name in the path.
            Session::ToolChoice::fromJson(Json({ { "type", "function" }, { "function", Json::object() } }));
        },
        Kind::dataCorrupted, "function", "Missing function name.");
    expectDecodingError(
        [] {
            Session::ToolChoice::fromJson(Json({ { "type", "function" } }));
        },
        Kind::keyNotFound, "function");
    expectDecodingError(
        [] {
            Session::ToolChoice::fromJson(Json({ { "function", nullptr } }));
        },
        Kind::valueNotFound, "function");
    expectDecodingError(
        [] {
            Session::ToolChoice::fromJson(Json({ { "function", { { "name", 3 } } } }));
        },
        Kind::typeMismatch, "function.name");
    // Only strings and objects are possible forms, so a number or an array fails on its type
    // before any case is considered.
    expectDecodingError([] { Session::ToolChoice::fromJson(1); }, Kind::typeMismatch, "");
    expectDecodingError([] { Session::ToolChoice::fromJson(Json::array()); }, Kind::typeMismatch, "");
}

TEST(ToolWriting, NonFiniteBoundIsRefused)
{
    Property property;
    property.type = JSONType::number;
    // The infinite bound sits several levels down, in a property of a tool inside the config, so
    // the refusal has to cover nested schema values and not just the members of the event.
    property.maximum = INFINITY;
    Response::Config config("Answer.", {});
    Session::Tool tool;
    tool.type = "function";
    tool.name = "f";
    tool.parameters.properties = std::map<QString, Property> { { "x", property } };
    config.tools = std::vector<Session::Tool> { tool };
    EXPECT_THROW(ClientEvent::createResponse(std::nullopt, config).encoded(), platform::EncodingError);
}

TEST(ToolReading, HostileNestingFailsInsteadOfExhaustingTheStack)
{
    // Built as text: nlohmann parses iteratively, while building the value in code would recurse.
    auto nested = [](int levels) {
        // Each level wraps the string in an array and an items object and opens three braces,
        // which the second loop closes. The final two braces close the properties and the outer
        // object.
        std::string text = R"({"type":"object","properties":{"root":)";
        for (int level = 0; level < levels; ++level)
            text += R"({"type":"array","items":{"type":"object","properties":{"p":)";
        text += R"({"type":"string"})";
        for (int level = 0; level < levels; ++level)
            text += "}}}";
        return Json::parse(text + "}}");
    };
    // Moderate nesting must still decode, so the depth limit has to lie above this schema of 20
    // levels and below the one of 5000.
    EXPECT_NO_THROW(Parameters::fromJson(nested(20)));
    try {
        // Running out of stack would end the whole test process and could not be caught here, so
        // the reader must stop by itself and throw. Returning normally counts as a failure too.
        Parameters::fromJson(nested(5000));
        ADD_FAILURE() << "decoded";
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
    }
}
