#pragma once

#include <QColor>
#include <QFont>

#include <cstdint>

class QTextDocument;
struct cmark_node;

namespace kalvo {

// Turns cmark's node tree into formatted text in a QTextDocument, after a fixed configuration of
// fonts, colours, paragraph styles and element options.
class MarkdownStyler {
public:
    struct ParagraphStyle {
        qreal spacingBefore = 0;
        qreal spacingAfter = 0;
        qreal lineSpacing = 0;
    };
    struct Configuration {
        QFont heading1, heading2, heading3to6, body, code, listItemPrefix;
        QColor text, listItemPrefixColor, link, blockQuote, quoteStripe, thematicBreak, codeBlockBackground;
        ParagraphStyle headingParagraph, bodyParagraph, codeParagraph;
        int listItemMaxPrefixDigits = 2;
        qreal listItemSpacingAfterPrefix = 8, listItemSpacingAbove = 4, listItemSpacingBelow = 8;
        qreal quoteStripeThickness = 2, quoteStripeSpacingAfter = 8;
        qreal thematicBreakThickness = 1, thematicBreakIndentation = 0;
        qreal codeBlockContainerInset = 8;

        const QFont& headingFont(int level) const;
    };

    // The look of companions' messages.
    static Configuration messageConfiguration();

    explicit MarkdownStyler(Configuration configuration);
    const Configuration& configuration() const { return m_configuration; }

    // Replaces `document`'s content with the rendering of `root` (a CMARK_NODE_DOCUMENT). `options`
    // are the cmark options the tree was parsed with; they decide how soft breaks look. Answers false,
    // leaving the document empty, when the tree cannot be rendered (nesting deeper than
    // maximumNestingDepth).
    bool render(cmark_node* root, int32_t options, QTextDocument& document) const;

    static constexpr int maximumNestingDepth = 48;

private:
    Configuration m_configuration;
};

} // namespace kalvo
