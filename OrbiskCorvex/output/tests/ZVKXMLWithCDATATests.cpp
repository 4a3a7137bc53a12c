/*
 * Checks how dictionaries become XML text, how the reader turns XML into dictionaries, and how
 * CDATA sections are wrapped and unwrapped. Writer and reader are not mirror images: the writer
 * takes attributes under "__attributes" and the root's name as a key, while the reader gives
 * attributes an underscore prefix, puts the root's name under "__name" and makes lists of
 * children. The round trip therefore compares single values, not whole dictionaries. Further cases
 * set the reader's limits on depth and element count.
 */
#include "OrbiskCorvex/output/xml/ZVKCDATA.h"
#include "OrbiskCorvex/output/xml/ZVKXMLDictionaryReader.h"
#include "OrbiskCorvex/output/xml/ZVKXMLWithCDATA.h"

#include <gtest/gtest.h>

namespace {

// Wraps values in the key the writer looks for, so an element made from this alone has attributes
// but no content.
ZVKDictionary attributes(ZVKDictionary values)
{
    return ZVKDictionary { { "__attributes", std::move(values) } };
}

TEST(ZVKXMLWithCDATA, WritesNodesAsTheReaderShapesThem)
{
    struct Case {
        const char* what;
        ZVKDictionary node;
        const char* xml;
    };
    // Whole numbers lose their fraction, so 3.0 is written as 3. Siblings are joined by line
    // breaks, and an empty list still takes its place in the join, which leaves a blank line
    // between its neighbours. An empty dictionary gives a self-closing element, but an empty
    // string gives a start and an end tag.
    const Case cases[] = {
        { "one attribute only", { { "cmd", attributes({ { "id", "a" } }) } }, "<cmd id=\"a\"/>" },
        { "a list repeats the element",
            { { "cmd",
                ZVKValue::Array {
                    attributes({ { "n", 1 } }), attributes({ { "n", 2.5 } }), attributes({ { "n", 3.0 } }) } } },
            "<cmd n=\"1\"/>\n<cmd n=\"2.5\"/>\n<cmd n=\"3\"/>" },
        { "text is escaped", { { "t", "a<b & 'c' \"d\" >" } }, "<t>a&lt;b &amp; &apos;c&apos; &quot;d&quot; &gt;</t>" },
        { "a section passes", { { "t", "<![CDATA[a<b & c]]>" } }, "<t><![CDATA[a<b & c]]></t>" },
        { "an attribute section passes", { { "e", attributes({ { "v", "<![CDATA[<x>]]>" } }) } },
            "<e v=\"<![CDATA[<x>]]>\"/>" },
        { "nested with text and comments",
            { { "root",
                ZVKDictionary {
                    { "__comments", ZVKValue::Array { "a&b" } }, { "child", "x" }, { "__text", "tail" } } } },
            "<root><!--a&amp;b-->\n<child>x</child>\ntail</root>" },
        { "an empty list writes nothing", { { "a", ZVKValue::Array {} } }, "" },
        { "but keeps its line among others", { { "a", 1 }, { "b", ZVKValue::Array {} }, { "c", 2 } },
            "<a>1</a>\n\n<c>2</c>" },
        { "lists in lists", { { "x", ZVKValue::Array { ZVKValue::Array { 1, 2 }, 3 } } },
            "<x>1</x>\n<x>2</x>\n<x>3</x>" },
        { "an empty element closes itself", { { "e", ZVKDictionary {} }, { "f", ZVKDictionary { { "g", "" } } } },
            "<e/>\n<f><g></g></f>" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZVKInnerXMLWithCDATA(c.node), c.xml) << c.what;
}

TEST(ZVKXMLWithCDATA, ReadsBackWhatItWrote)
{
    const ZVKDictionary document { { "composition",
        ZVKDictionary { { "__attributes", ZVKDictionary { { "version", "1.4" } } },
            { "commands",
                ZVKDictionary {
                    { "cmd", ZVKValue::Array { attributes({ { "id", "x&y" } }), attributes({ { "id", "z" } }) } } } },
            { "title", "<![CDATA[a <b>]]>" } } } };
    // The outer key "composition" turns into the root element, so it comes back as "__name" and
    // not as a key of its own.
    const auto read = ZVKXMLDictionaryReader::dictionaryWithXMLString(ZVKInnerXMLWithCDATA(document));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read->value("__name").toString(), "composition");
    EXPECT_EQ(*read->value("_version").toString(), "1.4");
    const auto& commands = *read->value("commands").toArray();
    ASSERT_EQ(commands.size(), 1u) << "a single child is still a list";
    const auto& cmds = *commands[0].toDictionary()->value("cmd").toArray();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(*cmds[0].toDictionary()->value("_id").toString(), "x&y");
    // The section markers are gone after reading, and a child holding nothing but text is a plain
    // string inside its list.
    EXPECT_EQ(*read->value("title").toArray()->at(0).toString(), "a <b>");

    const auto empty = ZVKXMLDictionaryReader::dictionaryWithXMLString("<a><b/></a>");
    ASSERT_TRUE(empty);
    // A child without text or attributes is read as a dictionary that holds its name, not as an
    // empty string.
    EXPECT_EQ(*empty->value("b").toArray()->at(0).toDictionary()->value("__name").toString(), "b");
    // Malformed XML and an empty text both give no dictionary instead of a partial one.
    EXPECT_FALSE(ZVKXMLDictionaryReader::dictionaryWithXMLString("<a><b></a>"));
    EXPECT_FALSE(ZVKXMLDictionaryReader::dictionaryWithXMLString(""));
}

TEST(ZVKXMLDictionaryReader, ManySiblingsAndTheBoundsOfADocument)
{
    // A hundred thousand siblings, interleaved with another name: each name's list in document
    // order, the keys in the order they first appeared. (Lists used to be copied for every sibling.)
    std::string text = "<r k=\"v\">";
    for (int i = 0; i < 100000; ++i)
        text += "<cmd i=\"" + std::to_string(i) + "\"/>" + (i % 1000 == 0 ? "<other/>" : "");
    text += "</r>";
    const auto read = ZVKXMLDictionaryReader::dictionaryWithXMLString(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->keys(), (std::vector<std::string> { "__name", "_k", "cmd", "other" }));
    const ZVKValue::Array& cmds = *read->value("cmd").toArray();
    ASSERT_EQ(cmds.size(), 100000u);
    // Checks the first two entries and the last, enough to show a reversed or shortened list
    // without comparing every element.
    for (int i : { 0, 1, 99999 })
        EXPECT_EQ(*cmds[std::size_t(i)].toDictionary()->value("_i").toString(), std::to_string(i));
    // One <other/> follows each i divisible by 1000, from 0 to 99000, which makes 100.
    EXPECT_EQ(read->value("other").toArray()->size(), 100u);

    // A child named like an attribute key takes its place, as a later value would.
    const auto clash = ZVKXMLDictionaryReader::dictionaryWithXMLString("<r x=\"1\" y=\"2\"><_x>a</_x><_x>b</_x></r>");
    ASSERT_TRUE(clash);
    // The key keeps the position of the attribute x, ahead of "_y", although its value now comes
    // from the children.
    EXPECT_EQ(clash->keys(), (std::vector<std::string> { "__name", "_x", "_y" }));
    EXPECT_EQ(clash->value("_x"), ZVKValue(ZVKValue::Array { "a", "b" }));

    // Deeper than 256 elements or more than two million of them: refused before anything is built.
    const auto nested = [](int depth) {
        std::string deep;
        for (int i = 0; i < depth; ++i)
            deep += "<a>";
        for (int i = 0; i < depth; ++i)
            deep += "</a>";
        return deep;
    };
    // The root does not count towards the depth: 257 nested elements are the root and 256 below
    // it, and one more is refused.
    EXPECT_TRUE(ZVKXMLDictionaryReader::dictionaryWithXMLString(nested(257)));
    EXPECT_FALSE(ZVKXMLDictionaryReader::dictionaryWithXMLString(nested(258)));
    std::string crowded = "<r>";
    for (int i = 0; i < 2000000; ++i)
        crowded += "<a/>";
    // Here the root does count: with <r> the text holds 2,000,001 elements, one over the limit.
    EXPECT_FALSE(ZVKXMLDictionaryReader::dictionaryWithXMLString(crowded + "</r>"));
}

TEST(ZVKCDATA, WrapsAndUnwrapsSections)
{
    EXPECT_EQ(ZVKCDATA::newWithText("a<b")->cdataString(), "<![CDATA[a<b]]>");
    // newWithValue() accepts both forms: a complete section is taken as it is and not wrapped
    // twice, and anything else becomes the text.
    EXPECT_EQ(ZVKCDATA::newWithValue("<![CDATA[x]]>")->cdataString(), "<![CDATA[x]]>");
    EXPECT_EQ(ZVKCDATA::newWithValue("<![CDATA[x]]>")->text(), "x");
    EXPECT_EQ(ZVKCDATA::newWithValue("plain")->text(), "plain");
    EXPECT_FALSE(ZVKCDATA::newWithCDATAString("<![CDATA[x"));
    // An empty section is valid and gives an empty text, which stays distinct from the missing
    // result of an unclosed one.
    EXPECT_EQ(ZVKCDATA::stringFromCDATAString("<![CDATA[]]>"), "");
    EXPECT_EQ(ZVKCDATA::stringFromCDATAString("<![CDATA[x"), std::nullopt);
    EXPECT_FALSE(ZVKCDATA::isValidCDATAString(std::nullopt));

    // A text holding the closing marker survives a write and a read.
    const std::string tricky = "a]]>b";
    const auto read = ZVKXMLDictionaryReader::dictionaryWithXMLString(
        "<t>" + ZVKCDATA::newWithText(tricky)->cdataString() + "</t>");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read->value("__text").toString(), tricky);
}

} // namespace
