/*
 * Turns a Markdown string into a new QTextDocument by one of three routes: as plain text, through
 * Qt's reader for the GitHub dialect, or through cmark's node tree and a MarkdownStyler. The named
 * factories fix the route, options and styler through the private constructor, and
 * attributedString follows that choice at each call. The caller owns the document it gets back.
 */
#include "KalvoCompanion/lists/MarkdownToNSAttributedStringProcessor.h"

#include <QTextDocument>

#include <cmark.h>

namespace kalvo {

MarkdownToNSAttributedStringProcessor::MarkdownToNSAttributedStringProcessor(
    Kind kind, int32_t options, std::shared_ptr<const MarkdownStyler> styler)
    : m_kind(kind)
    , m_options(options)
    , m_styler(std::move(styler))
{
}

MarkdownToNSAttributedStringProcessor MarkdownToNSAttributedStringProcessor::none()
{
    return { Kind::none, 0, nullptr };
}

MarkdownToNSAttributedStringProcessor MarkdownToNSAttributedStringProcessor::foundation()
{
    return { Kind::foundation, 0, nullptr };
}

MarkdownToNSAttributedStringProcessor MarkdownToNSAttributedStringProcessor::cmark(
    int32_t options, std::shared_ptr<const MarkdownStyler> styler)
{
    return { Kind::cmark, options, std::move(styler) };
}

std::unique_ptr<QTextDocument> MarkdownToNSAttributedStringProcessor::attributedString(const QString& markdown) const
{
    auto document = std::make_unique<QTextDocument>();
    switch (m_kind) {
    case Kind::none:
        document->setPlainText(markdown);
        break;
    case Kind::foundation:
        document->setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
        break;
    case Kind::cmark: {
        // Without a styler nothing can format the tree, so the document stays empty.
        if (!m_styler)
            break;
        const QByteArray utf8 = markdown.toUtf8();
        // cmark gets the UTF-8 bytes with their length, so a zero byte in the text does not end
        // the input. The tree belongs to this method and is freed once the styler has read it.
        cmark_node* root = cmark_parse_document(utf8.constData(), size_t(utf8.size()), m_options);
        if (root) {
            m_styler->render(root, m_options, *document);
            cmark_node_free(root);
        }
        break;
    }
    }
    return document;
}

QString MarkdownToNSAttributedStringProcessor::description() const
{
    switch (m_kind) {
    case Kind::none:
        return QStringLiteral("none");
    case Kind::foundation:
        return QStringLiteral("foundation");
    case Kind::cmark:
        break;
    }
    // With options 0 and no styler this gives "cmark(options: 0, styler: nil)".
    return QStringLiteral("cmark(options: %1, styler: %2)")
        .arg(m_options)
        .arg(m_styler ? QStringLiteral("MarkdownStyler") : QStringLiteral("nil"));
}

} // namespace kalvo
