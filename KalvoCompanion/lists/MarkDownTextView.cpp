/*
 * Builds the Markdown answer view from a toolbar, the model's editor and a format side panel, and
 * saves the edited text as an RTF file for sharing. Button clicks change the model or this view's
 * own flags; the model's publishers lead back to updateToolbar, which redraws the buttons from the
 * model's state. Actions from the rich-text context go to the model's auto scroll. The sharing
 * flag drives the picker, which is handed saveAttributedTextAsRTF as the source of its file.
 */
#include "KalvoCompanion/lists/MarkDownTextView.h"

#include "KalvoCompanion/lists/RtfWriter.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"

#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

namespace kalvo {

namespace {

constexpr int standardMargin = 16;

QIcon symbolIcon(const QString& name, const QColor& color)
{
    const QImage image = SymbolImage(name).render(48, { color });
    return QIcon(QPixmap::fromImage(image));
}

// Overrides only these roles and keeps the rest of the caller's palette. The rendered text is
// black by its own format, so a dark desktop theme would otherwise put it on a dark ground.
QPalette lightPalette(QPalette palette)
{
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::ButtonText, Qt::black);
    palette.setColor(QPalette::Button, Qt::white);
    return palette;
}

} // namespace

MarkDownTextView::MarkDownTextView(QWidget* parent)
    : QWidget(parent)
    , m_model(std::make_unique<Model>())
{
    setMinimumSize(800, 500);
    setAutoFillBackground(true);
    setPalette(lightPalette(palette()));

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(standardMargin, 8, standardMargin, 0);
    toolbar->addStretch(1);
    auto makeButton = [this, toolbar](const QString& tip) {
        auto* button = new QToolButton(this);
        button->setToolTip(tip);
        button->setAutoRaise(true);
        button->setIconSize(QSize(20, 20));
        toolbar->addWidget(button);
        return button;
    };
    m_editButton = makeButton(tr("Edit"));
    m_formatButton = makeButton(tr("Format"));
    m_formatButton->setIcon(symbolIcon(QStringLiteral("paintbrush"), Qt::black));
    m_shareButton = makeButton(tr("Share"));
    m_shareButton->setIcon(symbolIcon(QStringLiteral("square.and.arrow.up"), Qt::black));

    connect(m_editButton, &QToolButton::clicked, this, [this] {
        m_model->setIsEditing(!m_model->isEditing());
        m_model->sendObjectWillChange();
    });
    connect(m_formatButton, &QToolButton::clicked, this, [this] { setIsInspectorPresented(!m_isInspectorPresented); });
    connect(m_shareButton, &QToolButton::clicked, this, [this] { setIsSharing(true); });

    // The picker sits behind the share button, so its menu opens there.
    m_sharingsPicker = new SharingsPicker(
        { [this] { return m_isSharing; }, [this](bool sharing) { setIsSharing(sharing); } }, {},
        [this] { return saveAttributedTextAsRTF(); }, m_shareButton);
    m_sharingsPicker->lower();
    m_sharingsPicker->resize(m_shareButton->size());

    // The model owns the editor, while the layout makes this widget its parent. m_model is
    // destroyed before QWidget deletes its children, so the editor has left the child list by then
    // and is not deleted twice.
    RichTextEditor* editor = m_model->richText.editor.get();
    editor->setPalette(lightPalette(editor->palette()));
    editor->setFrameShape(QFrame::NoFrame);
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(toolbar);
    auto* editorBox = new QVBoxLayout;
    editorBox->setContentsMargins(standardMargin, 0, standardMargin, standardMargin);
    editorBox->addWidget(editor);
    column->addLayout(editorBox, 1);

    m_inspector = new RichTextFormatSidebar(m_model->richText.context.get(), this);
    m_inspector->setPalette(lightPalette(m_inspector->palette()));
    m_inspector->setFixedWidth(240);
    m_inspector->setVisible(false);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addLayout(column, 1);
    row->addWidget(m_inspector);

    m_actionSubscription = connect(m_model->richText.context.get(), &RichTextContext::action, this,
        [this](const RichTextAction& action) { m_model->richText.handleAutoScroll(action); });
    // Both callbacks ignore the value they receive: updateToolbar reads the two flags from the
    // model, so either change gives the same full refresh.
    m_cancellables.push_back(
        m_model->isEditingPublisher().subscribe([this](bool) { updateToolbar(); }, platform::Delivery::immediate));
    m_cancellables.push_back(m_model->disableControlsPublisher().subscribe(
        [this](bool) { updateToolbar(); }, platform::Delivery::immediate));
}

MarkDownTextView::~MarkDownTextView()
{
    // The callbacks use m_model. Qt would drop this connection only in the QObject destructor,
    // after the members are gone, so it is cut here while the model still lives.
    disconnect(m_actionSubscription);
    m_cancellables.clear();
}

void MarkDownTextView::updateToolbar()
{
    const bool enabled = !m_model->disableControls();
    const bool editing = m_model->isEditing();
    m_editButton->setIcon(symbolIcon(QStringLiteral("pencil"), editing ? QColor(0, 122, 255) : QColor(Qt::black)));
    m_editButton->setChecked(editing);
    for (QToolButton* button : { m_editButton, m_formatButton, m_shareButton })
        button->setEnabled(enabled);
}

void MarkDownTextView::setIsSharing(bool sharing)
{
    // The picker holds this setter as well as the getter, so writing back the value already set
    // ends here without another updateView.
    if (m_isSharing == sharing)
        return;
    m_isSharing = sharing;
    m_sharingsPicker->updateView();
}

void MarkDownTextView::setIsInspectorPresented(bool presented)
{
    m_isInspectorPresented = presented;
    m_inspector->setVisible(presented);
}

platform::Result<QUrl> MarkDownTextView::saveAttributedTextAsRTF()
{
    auto fail = [](platform::Error error) -> platform::Result<QUrl> {
        std::printf("saveAttributedTextAsRTF error: %s\n", qPrintable(error.description()));
        std::fflush(stdout);
        return error;
    };
    // What the editor shows, edits included; not the Markdown source.
    const QByteArray data = RtfWriter::write(*m_model->richText.editor->document());
    // A folder of our own (0700, a fresh name made exclusively): the shared temporary folder is
    // open to every user, who could read the summary or plant a link where it is written.
    QTemporaryDir directory(QDir(QDir::tempPath()).filePath(QStringLiteral("Converted from Attributed String-XXXXXX")));
    if (!directory.isValid())
        return fail({ QStringLiteral("NSCocoaErrorDomain"), 513, directory.errorString() });
    // The file must outlive this function, since the caller gets only its URL; with auto-removal
    // on, the folder would vanish on return. From here on a failure has to clean up by hand.
    directory.setAutoRemove(false);
    const QString path = directory.filePath(QStringLiteral("Dialogue Summary.rtf"));
    QFile file(path);
    // NewOnly refuses a file that already exists. A short write counts as a failure, and flush
    // brings out errors that buffering would hold back until the file is closed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(data) != data.size() || !file.flush()) {
        // Taken before remove(), which resets the file's error. The file goes before the folder
        // because rmdir deletes only an empty one.
        const QString error = file.errorString();
        file.remove();
        QDir().rmdir(directory.path());
        return fail({ QStringLiteral("NSCocoaErrorDomain"), 513, error });
    }
    return QUrl::fromLocalFile(path);
}

} // namespace kalvo
