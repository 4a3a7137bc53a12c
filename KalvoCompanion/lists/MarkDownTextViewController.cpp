/*
 * Wraps a Markdown view in a margin-free layout on a white ground and passes text on to the view's
 * model.
 */
#include "KalvoCompanion/lists/MarkDownTextViewController.h"

#include <QVBoxLayout>

namespace kalvo {

MarkDownTextViewController::MarkDownTextViewController(QWidget* parent)
    : QWidget(parent)
    , m_rootView(new MarkDownTextView(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_rootView);
    viewDidLoad();
}

void MarkDownTextViewController::viewDidLoad()
{
    // Lets a style sheet paint this widget's background too; the palette fill below covers the
    // case without one.
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
}

void MarkDownTextViewController::setText(const QString& text)
{
    m_rootView->model().setText(text);
}

} // namespace kalvo
