/*
 * Turns a parsed cmark tree into formatted text in a QTextDocument. MarkdownStyler::render clears
 * the document and runs a Renderer over it, which walks the tree depth first and writes at a
 * single cursor. Block methods open paragraphs, frames and tables, then inline methods fill them
 * with text, passing the character format down. The cursor, the indent and a few flags are shared
 * by all block methods, so a method that changes them for its children has to put them back.
 * Nesting beyond the limit stops the walk and leaves the document empty.
 */
#include "KalvoCompanion/lists/MarkdownStyler.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <cmark.h>

namespace kalvo {

namespace {

// Takes the family from the desktop's general font but fixes size, weight and slant, so the user's
// own settings for these don't change the text.
QFont systemFont(qreal pointSize, bool bold = false)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(pointSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setItalic(false);
    return font;
}

// "menlo" where it is installed; elsewhere the system's monospaced font, so code still reads as code.
QFont codeFont(qreal pointSize)
{
    QFont font;
    if (QFontDatabase::hasFamily(QStringLiteral("menlo")))
        font = QFont(QStringLiteral("menlo"));
    else
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Set after the choice above, because either branch replaces the whole font, its size
    // included.
    font.setPointSizeF(pointSize);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    return font;
}

QString literal(cmark_node* node)
{
    const char* text = cmark_node_get_literal(node);
    return text ? QString::fromUtf8(text) : QString();
}

// Serves one render. It keeps a reference to the configuration, which must outlive it, and starts
// writing at the beginning of the given document.
class Renderer {
public:
    Renderer(const MarkdownStyler::Configuration& configuration, int32_t options, QTextDocument& document)
        : m_config(configuration)
        , m_hardBreaks(options & CMARK_OPT_HARDBREAKS)
        , m_cursor(&document)
    {
    }

    bool renderChildren(cmark_node* node, int depth)
    {
        // The first child that fails ends the loop, and each caller passes the false on, so one
        // node nested too deep fails the whole render.
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
            if (!renderBlock(child, depth + 1))
                return false;
        }
        return true;
    }

private:
    QTextCharFormat charFormat(const QFont& font, const QColor& color) const
    {
        QTextCharFormat format;
        // FontPropertiesAll stores every font property in the format, so none falls back to the
        // document's default font.
        format.setFont(font, QTextCharFormat::FontPropertiesAll);
        format.setForeground(color);
        return format;
    }
    QTextCharFormat bodyFormat() const
    {
        return charFormat(m_config.body, m_inQuote ? m_config.blockQuote : m_config.text);
    }

    // A fresh block, unless the cursor stands in the untouched first block of a frame or cell.
    void startBlock(QTextBlockFormat format, const QTextCharFormat& chars)
    {
        // m_indent is what the enclosing list items add; the format brings only its own margin.
        // With m_indent 40 and an own margin of 40 the block starts at 80.
        format.setLeftMargin(format.leftMargin() + m_indent);
        if (m_needsBlock) {
            m_cursor.insertBlock(format, chars);
        } else {
            m_cursor.setBlockFormat(format);
            m_cursor.setBlockCharFormat(chars);
        }
        m_cursor.setCharFormat(chars);
        m_needsBlock = true;
    }

    template <class Container> void leave(Container* container)
    {
        m_cursor = container->lastCursorPosition();
        // Qt keeps a block after every frame or table, and this steps into it. With m_needsBlock
        // false the next startBlock reuses that block instead of leaving a blank line before its
        // text.
        m_cursor.movePosition(QTextCursor::NextBlock);
        m_needsBlock = false;
    }

    QTextBlockFormat paragraphFormat(const MarkdownStyler::ParagraphStyle& style) const
    {
        QTextBlockFormat format;
        format.setTopMargin(style.spacingBefore);
        format.setBottomMargin(style.spacingAfter);
        if (style.lineSpacing > 0)
            format.setLineHeight(style.lineSpacing, QTextBlockFormat::LineDistanceHeight);
        return format;
    }

    bool renderBlock(cmark_node* node, int depth)
    {
        // Bounds the recursion, so deeply nested input cannot exhaust the call stack. Children of
        // the root come in at depth 1.
        if (depth > MarkdownStyler::maximumNestingDepth)
            return false;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
            // Set by renderList when the prefix has just been written. Opening a block here would
            // push the item's text onto the line below its bullet or number.
            if (m_continueItem) {
                m_continueItem = false;
            } else {
                startBlock(paragraphFormat(m_config.bodyParagraph), bodyFormat());
            }
            return renderInlines(node, bodyFormat(), depth);
        case CMARK_NODE_HEADING: {
            const int level = cmark_node_get_heading_level(node);
            QTextBlockFormat format = paragraphFormat(m_config.headingParagraph);
            format.setHeadingLevel(level);
            const QTextCharFormat chars = charFormat(m_config.headingFont(level), m_config.text);
            startBlock(format, chars);
            return renderInlines(node, chars, depth);
        }
        case CMARK_NODE_CODE_BLOCK:
            renderCodeBlock(literal(node));
            return true;
        case CMARK_NODE_HTML_BLOCK: {
            // Shown as written: raw HTML is never interpreted.
            QString text = literal(node);
            // insertText turns each newline into a new block, so trailing ones would show as blank
            // lines. Newlines inside the HTML stay and keep its lines apart.
            while (text.endsWith(QLatin1Char('\n')))
                text.chop(1);
            startBlock(paragraphFormat(m_config.bodyParagraph), bodyFormat());
            m_cursor.insertText(text, bodyFormat());
            return true;
        }
        case CMARK_NODE_THEMATIC_BREAK: {
            QTextFrameFormat format;
            format.setBackground(m_config.thematicBreak);
            format.setLeftMargin(m_config.thematicBreakIndentation + m_indent);
            format.setTopMargin(8);
            format.setBottomMargin(8);
            format.setBorder(0);
            format.setPadding(0);
            QTextFrame* rule = m_cursor.insertFrame(format);
            // The frame's one empty line must not make it taller than the rule.
            QTextBlockFormat line;
            line.setLineHeight(m_config.thematicBreakThickness, QTextBlockFormat::FixedHeight);
            QTextCharFormat tiny;
            tiny.setFontPointSize(1);
            m_cursor.setBlockFormat(line);
            m_cursor.setBlockCharFormat(tiny);
            leave(rule);
            return true;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            return renderQuote(node, depth);
        case CMARK_NODE_LIST:
            return renderList(node, depth);
        default:
            // Custom blocks and anything unknown: their content, unstyled.
            return renderChildren(node, depth);
        }
    }

    void renderCodeBlock(QString text)
    {
        // The literal ends with a newline that split would turn into an extra empty line: "a\nb\n"
        // has to give "a" and "b". Only one is cut, so blank lines at the end of the code remain.
        // Empty code still gives one empty line.
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        QTextFrameFormat frame;
        frame.setBackground(m_config.codeBlockBackground);
        frame.setPadding(m_config.codeBlockContainerInset);
        frame.setTopMargin(m_config.codeParagraph.spacingBefore);
        frame.setBottomMargin(m_config.codeParagraph.spacingAfter);
        frame.setLeftMargin(m_indent);
        frame.setBorder(0);
        QTextFrame* inserted = m_cursor.insertFrame(frame);
        m_needsBlock = false;
        // The frame's left margin already carries the indent. Left in place, it would be added
        // again to each line inside the frame; it is restored before the next sibling is rendered.
        const qreal indent = std::exchange(m_indent, 0);
        const QTextCharFormat chars = charFormat(m_config.code, m_config.text);
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            QTextBlockFormat format;
            format.setNonBreakableLines(true);
            startBlock(format, chars);
            m_cursor.insertText(line, chars);
        }
        m_indent = indent;
        leave(inserted);
    }

    bool renderQuote(cmark_node* node, int depth)
    {
        // Two cells: a narrow one painted as the stripe, then the quoted text.
        QTextTableFormat table;
        table.setBorder(0);
        table.setCellPadding(0);
        table.setCellSpacing(0);
        table.setLeftMargin(m_indent);
        table.setTopMargin(4);
        table.setBottomMargin(4);
        table.setColumnWidthConstraints({ QTextLength(QTextLength::FixedLength, m_config.quoteStripeThickness),
            QTextLength(QTextLength::PercentageLength, 100) });
        QTextTable* inserted = m_cursor.insertTable(1, 2, table);
        QTextTableCellFormat stripe;
        stripe.setBackground(m_config.quoteStripe);
        inserted->cellAt(0, 0).setFormat(stripe);
        QTextTableCellFormat cell;
        cell.setLeftPadding(m_config.quoteStripeSpacingAfter);
        inserted->cellAt(0, 1).setFormat(cell);
        // The stripe cell stays empty. The content starts in the first block of the second cell,
        // which exists already, hence m_needsBlock is false.
        m_cursor = inserted->cellAt(0, 1).firstCursorPosition();
        m_needsBlock = false;
        const qreal indent = std::exchange(m_indent, 0);
        // The old value is saved rather than reset to false: after a quote inside a quote, the
        // rest of the outer one must keep the quote color.
        const bool inQuote = std::exchange(m_inQuote, true);
        const bool ok = renderChildren(node, depth);
        m_inQuote = inQuote;
        m_indent = indent;
        leave(inserted);
        return ok;
    }

    bool renderList(cmark_node* node, int depth)
    {
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        const QChar delimiter
            = cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? QLatin1Char(')') : QLatin1Char('.');
        int number = cmark_node_get_list_start(node);
        // The prefix column holds at most this many digits, in figure spaces so the texts line up.
        const int digits = m_config.listItemMaxPrefixDigits;
        // Room for the digits and one more character for the delimiter or bullet, measured in
        // zeros: with digits at 2 that is the width of "000", plus the spacing.
        const qreal prefixWidth
            = QFontMetricsF(m_config.listItemPrefix).horizontalAdvance(QString(digits + 1, QLatin1Char('0')))
            + m_config.listItemSpacingAfterPrefix;
        for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
            // Items don't pass through renderBlock, so the limit is checked here. Each list level
            // uses two steps: a list at depth 1 has items at 2 and their paragraphs at 3.
            if (depth + 1 > MarkdownStyler::maximumNestingDepth)
                return false;
            QTextBlockFormat format;
            format.setTopMargin(m_config.listItemSpacingAbove);
            format.setBottomMargin(m_config.listItemSpacingBelow);
            format.setAlignment(Qt::AlignLeading);
            // A hanging indent: the negative text indent pulls the first line back by the prefix
            // width, while wrapped lines stay under the text. With a width of 40 in a list nested
            // at indent 40, the prefix starts at 40 and wrapped lines at 80.
            format.setLeftMargin(prefixWidth);
            format.setTextIndent(-prefixWidth);
            startBlock(format, bodyFormat());
            QString prefix;
            if (ordered) {
                prefix = QString::number(number++).right(digits) + delimiter;
                // Pads to a fixed length so the delimiters line up: with digits at 2, item 7
                // becomes a figure space and "7.", as long as "12.".
                while (prefix.size() < digits + 1)
                    prefix.prepend(QChar(0x2007));
            } else {
                prefix = QString(digits, QChar(0x2007)) + QChar(0x2022);
            }
            m_cursor.insertText(prefix, charFormat(m_config.listItemPrefix, m_config.listItemPrefixColor));
            m_cursor.insertText(QString(QChar(0x2002)), bodyFormat());
            // Raised only after startBlock, whose format already had the prefix width as its own
            // margin. Later paragraphs and nested lists of this item build on the raised value.
            m_indent += prefixWidth;
            // The item's first paragraph continues the prefix's line.
            m_continueItem = cmark_node_get_type(cmark_node_first_child(item)) == CMARK_NODE_PARAGRAPH;
            const bool ok = renderChildren(item, depth + 1);
            // The first paragraph normally clears the flag, but the depth check can fail before it
            // is read.
            m_continueItem = false;
            m_indent -= prefixWidth;
            if (!ok)
                return false;
        }
        return true;
    }

    bool renderInlines(cmark_node* node, const QTextCharFormat& format, int depth)
    {
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
            if (!renderInline(child, format, depth + 1))
                return false;
        }
        return true;
    }

    // The format comes by value, so a change reaches only this node's children: in "**a *b* c**"
    // the italic ends with b while the bold goes on. Depth continues from the enclosing block,
    // hence the wider limit.
    bool renderInline(cmark_node* node, QTextCharFormat format, int depth)
    {
        if (depth > MarkdownStyler::maximumNestingDepth * 2)
            return false;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            m_cursor.insertText(literal(node), format);
            return true;
        // cmark leaves soft breaks in the tree whatever the options, so the option is applied
        // here. A line separator breaks the line within the same block and so adds no paragraph
        // spacing.
        case CMARK_NODE_SOFTBREAK:
            m_cursor.insertText(m_hardBreaks ? QString(QChar::LineSeparator) : QStringLiteral(" "), format);
            return true;
        case CMARK_NODE_LINEBREAK:
            m_cursor.insertText(QString(QChar::LineSeparator), format);
            return true;
        case CMARK_NODE_CODE: {
            QTextCharFormat code = format;
            // Replaces the whole font, so code inside bold text or a heading loses the weight and
            // size around it, but keeps the surrounding color and any link.
            code.setFont(m_config.code, QTextCharFormat::FontPropertiesAll);
            m_cursor.insertText(literal(node), code);
            return true;
        }
        case CMARK_NODE_EMPH:
            format.setFontItalic(true);
            return renderInlines(node, format, depth);
        case CMARK_NODE_STRONG:
            format.setFontWeight(QFont::Bold);
            return renderInlines(node, format, depth);
        case CMARK_NODE_LINK: {
            format.setForeground(m_config.link);
            format.setAnchor(true);
            format.setAnchorHref(QString::fromUtf8(cmark_node_get_url(node)));
            return renderInlines(node, format, depth);
        }
        default:
            // Images show their description; custom inlines their content.
            return renderInlines(node, format, depth);
        }
    }

    const MarkdownStyler::Configuration& m_config;
    bool m_hardBreaks;
    QTextCursor m_cursor;
    // False at the start because a cleared document already has one empty block, which the first
    // startBlock takes over.
    bool m_needsBlock = false;
    bool m_continueItem = false;
    bool m_inQuote = false;
    qreal m_indent = 0;
};

} // namespace

const QFont& MarkdownStyler::Configuration::headingFont(int level) const
{
    if (level <= 1)
        return heading1;
    if (level == 2)
        return heading2;
    return heading3to6;
}

MarkdownStyler::Configuration MarkdownStyler::messageConfiguration()
{
    Configuration c;
    c.heading1 = systemFont(28, true);
    c.heading2 = systemFont(24, true);
    c.heading3to6 = systemFont(20, true);
    c.body = systemFont(17);
    c.code = codeFont(17);
    c.listItemPrefix = systemFont(17);
    c.text = QColor(0, 0, 0);
    c.listItemPrefixColor = QColor::fromRgbF(2.0 / 3, 2.0 / 3, 2.0 / 3);
    c.link = QColor(0, 0, 255);
    c.blockQuote = QColor::fromRgbF(1.0 / 3, 1.0 / 3, 1.0 / 3);
    // Copies the color set just above, so the order of these two lines matters.
    c.quoteStripe = c.blockQuote;
    c.thematicBreak = QColor::fromRgbF(0.9, 0.9, 0.9, 1);
    c.codeBlockBackground = QColor::fromRgbF(0.96, 0.97, 0.98, 1);
    c.headingParagraph = { 0, 8, 0 };
    c.bodyParagraph = { 8, 8, 8 };
    c.codeParagraph = { 8, 8, 0 };
    return c;
}

MarkdownStyler::MarkdownStyler(Configuration configuration)
    : m_configuration(std::move(configuration))
{
}

bool MarkdownStyler::render(cmark_node* root, int32_t options, QTextDocument& document) const
{
    // Comes before the check, so the old content is gone even when the root is null or not a
    // document node.
    document.clear();
    if (!root || cmark_node_get_type(root) != CMARK_NODE_DOCUMENT)
        return false;
    Renderer renderer(m_configuration, options, document);
    if (!renderer.renderChildren(root, 0)) {
        // Drops what was written before the failure, so the caller gets either the whole text or
        // an empty document.
        document.clear();
        return false;
    }
    return true;
}

} // namespace kalvo
