#pragma once

#include "KalvoCompanion/lists/MarkDownTextView.h"

#include <QWidget>

namespace kalvo {

// The content of the companion window's text output window: a fresh Markdown view, through which
// the window sets the whole text, appends streamed chunks (model().setText) and disables the
// controls while an answer is produced.
class MarkDownTextViewController : public QWidget {
    Q_OBJECT
public:
    explicit MarkDownTextViewController(QWidget* parent = nullptr);

    MarkDownTextView* rootView() const { return m_rootView; }
    MarkDownTextView::Model& model() const { return m_rootView->model(); }
    void setText(const QString& text);

private:
    void viewDidLoad();

    MarkDownTextView* m_rootView;
};

} // namespace kalvo
