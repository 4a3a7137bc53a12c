#pragma once

#include "KalvoCompanion/lists/MarkdownStyler.h"

#include <QString>

#include <cstdint>
#include <memory>

class QTextDocument;

namespace kalvo {

// How Markdown becomes formatted text: unchanged (none), through Qt's own Markdown reader
// (foundation), or through cmark and a styler (cmark). Never fails to answer: input that the mode
// cannot render gives an empty document.
class MarkdownToNSAttributedStringProcessor {
public:
    enum class Kind { none, foundation, cmark };

    static MarkdownToNSAttributedStringProcessor none();
    static MarkdownToNSAttributedStringProcessor foundation();
    static MarkdownToNSAttributedStringProcessor cmark(int32_t options, std::shared_ptr<const MarkdownStyler> styler);

    Kind kind() const { return m_kind; }
    int32_t options() const { return m_options; }
    const std::shared_ptr<const MarkdownStyler>& styler() const { return m_styler; }

    std::unique_ptr<QTextDocument> attributedString(const QString& markdown) const;
    // The case name; for cmark followed by the options and the styler in parentheses.
    QString description() const;

private:
    MarkdownToNSAttributedStringProcessor(Kind kind, int32_t options, std::shared_ptr<const MarkdownStyler> styler);

    Kind m_kind;
    int32_t m_options = 0;
    std::shared_ptr<const MarkdownStyler> m_styler;
};

} // namespace kalvo
