/*
 * Shows the list of past conversations and, over it, the details of the one chosen. MessagesView
 * rebuilds its rows from the view model whenever the conversations, the loading flag or the user
 * statuses change, and asks for more when the last row is in view. A click on a row opens a
 * ConversationDetailView above a shield that covers the list; its call buttons send through the
 * view model's messagesCallAction. Closing only hides the detail, and the next selection replaces
 * it.
 */
#include "MessagesView.h"

#include "KalvoCompanion/shell/TextHelpers.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "ListsWidgets.h"
#include "platform/core/Async.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace kalvo {

namespace {

using platform::detach;

const QColor callGreen(37, 144, 25);

QLabel* titleText(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: white; font-size: 13px; font-weight: 600;"));
    return label;
}

QLabel* contentText(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
    label->setContentsMargins(0, 0, 16, 0);
    return label;
}

} // namespace

// Lays out a row from its own copy of the conversation. Nothing here is updated later: a new
// summary or status reaches the screen when MessagesView builds new rows.
ConversationRow::ConversationRow(DigitalTwinConversation conversation,
    std::optional<MessagesViewModel::Status> userStatus, bool hideDivider, int avatarSize, int avatarPadding,
    QWidget* parent)
    : QWidget(parent)
    , m_conversation(std::move(conversation))
{
    setCursor(Qt::PointingHandCursor);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->setContentsMargins(6, 10, 6, 0);
    auto* line = new QHBoxLayout;
    line->setSpacing(avatarPadding);
    const QString name = m_conversation.calleeDisplayName();
    m_avatar = new lists_ui::CircleAvatar(avatarSize, m_conversation.callee.profileImageUrl, initials(name), this);
    m_avatar->setStatus(userStatus);
    line->addWidget(m_avatar);
    auto* texts = new QHBoxLayout;
    texts->setSpacing(20);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* nameLabel = titleText(name, this);
    nameLabel->setObjectName(QStringLiteral("name"));
    names->addWidget(nameLabel);
    auto* summary = new QLabel(m_conversation.shortSummary.value_or(QStringLiteral("No summary")), this);
    summary->setObjectName(QStringLiteral("summary"));
    summary->setWordWrap(true);
    // Limits the summary to two lines and 2 spare pixels, so a line spacing of 15 gives 32; longer
    // text is cut off.
    summary->setMaximumHeight(summary->fontMetrics().lineSpacing() * 2 + 2);
    summary->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
    names->addWidget(summary);
    texts->addLayout(names, 1);
    auto* time = new QLabel(m_conversation.relativeDateText(), this);
    time->setObjectName(QStringLiteral("time"));
    time->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
    texts->addWidget(time);
    line->addLayout(texts, 1);
    column->addLayout(line);
    if (!hideDivider) {
        // The inset is the avatar plus the gap after it, so the divider starts under the name: 44
        // and 6 give 50.
        m_divider = lists_ui::addRowDivider(this, column, avatarSize + avatarPadding);
    }
}

void ConversationRow::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    // A row is also disabled when the list content holding it is, which is how MessagesView stops
    // selection while a detail is open. The handler is optional.
    if (event->button() == Qt::LeftButton && isEnabled() && onClick)
        onClick();
}

// Keeps its own copy of the conversation, so the texts stay as they were on opening; only the
// presence can change later, through setUserStatus. The callbacks are copied into the button
// handlers and may be empty.
ConversationDetailView::ConversationDetailView(DigitalTwinConversation conversation,
    std::optional<MessagesViewModel::Status> userStatus, std::function<void(MessagesViewModel::CallInfo)> onCallAction,
    std::function<void()> onClose, int avatarSize, QWidget* parent)
    : QWidget(parent)
    , m_conversation(std::move(conversation))
{
    // A plain QWidget subclass does not paint its style sheet background without this attribute.
    // The rule below names the object so that the border is not repeated on the children.
    setAttribute(Qt::WA_StyledBackground);
    setObjectName(QStringLiteral("conversationDetail"));
    setStyleSheet(QStringLiteral("#conversationDetail { background: #1A1A1A; border: 1px solid rgba(128,128,128,77);"
                                 " border-radius: 12px; }"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    // Keeps the contents off the 1 pixel border.
    column->setContentsMargins(1, 1, 1, 1);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    const QString name = m_conversation.calleeDisplayName();
    m_avatar = new lists_ui::CircleAvatar(avatarSize, m_conversation.callee.profileImageUrl, initials(name), this);
    m_avatar->setStatus(userStatus);
    header->addWidget(m_avatar);
    auto* who = new QVBoxLayout;
    who->addWidget(titleText(name, this));
    who->addWidget(contentText(m_conversation.relativeDateText(), this));
    header->addLayout(who);
    header->addStretch(1);
    const auto& callee = m_conversation.callee;
    // Both calls are addressed by the companion's id, so without one neither button appears, even
    // if the callee has an id of its own.
    if (callee.mentorId && !callee.mentorId->isEmpty()) {
        const QString mentorId = *callee.mentorId;
        m_companionCall
            = lists_ui::symbolButton(QStringLiteral("waveform.circle.fill"), 32, { callGreen, Qt::white }, this);
        connect(m_companionCall, &QPushButton::clicked, this, [onCallAction, mentorId] {
            // The flag tells the two calls apart: false for the companion, true for the person
            // behind it.
            if (onCallAction)
                onCallAction({ mentorId, false });
        });
        header->addWidget(m_companionCall);
        header->addSpacing(12);
        if (!callee.id.isEmpty()) {
            m_personCall
                = lists_ui::symbolButton(QStringLiteral("phone.circle.fill"), 32, { Qt::white, callGreen }, this);
            connect(m_personCall, &QPushButton::clicked, this, [onCallAction, mentorId] {
                if (onCallAction)
                    onCallAction({ mentorId, true });
            });
            header->addWidget(m_personCall);
        }
        header->addSpacing(32);
    }
    m_close = lists_ui::symbolButton(QStringLiteral("xmark"), 14, { Qt::white }, this);
    connect(m_close, &QPushButton::clicked, this, [onClose] {
        if (onClose)
            onClose();
    });
    header->addWidget(m_close, 0, Qt::AlignTop);
    column->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: gray;"));
    column->addWidget(divider);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    body->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(12, 12, 12, 12);
    bodyLayout->setSpacing(16);
    auto* subjectTitle = titleText(QStringLiteral("Subject"), body);
    subjectTitle->setContentsMargins(0, 8, 0, 0);
    bodyLayout->addWidget(subjectTitle);
    const QString subject = m_conversation.shortSummary.value_or(QStringLiteral("No subject"));
    m_subjectText = contentText(subject, body);
    // The subject cannot change, so the copy handler holds the string itself. Without a summary
    // the placeholder shown is also what gets copied.
    bodyLayout->addWidget(copyableBlock(m_subjectText, &m_subjectCopy, [subject] { return subject; }));

    auto* tabRow = new QHBoxLayout;
    tabRow->setSpacing(16);
    // The helper borrows the constructor's locals and is used only while they live. The click
    // handler inside it outlasts them, so it copies the tab and keeps nothing but this.
    auto makeTab = [&](const QString& title, MessagesViewModel::DetailsTab tab) {
        auto* button = new QPushButton(title, body);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, tab] { setDetailsTab(tab); });
        tabRow->addWidget(button);
        return button;
    };
    m_summaryTab = makeTab(QStringLiteral("Summary"), MessagesViewModel::DetailsTab::summary);
    m_transcriptTab = makeTab(QStringLiteral("Transcript"), MessagesViewModel::DetailsTab::transcript);
    tabRow->addStretch(1);
    bodyLayout->addLayout(tabRow);
    m_tabText = contentText(QString(), body);
    // One label and one copy button serve both tabs: the text to copy is worked out at the click
    // from the tab selected then.
    bodyLayout->addWidget(copyableBlock(m_tabText, &m_tabCopy, [this] {
        return m_detailsTab == MessagesViewModel::DetailsTab::summary
            ? m_conversation.summary.value_or(QStringLiteral("No summary"))
            : MessagesViewModel::transcriptCopyText(m_conversation.transcripts);
    }));
    bodyLayout->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    // Comes last because it styles both tab buttons and fills the label made above.
    refreshTab();
}

// Wraps a label in an outlined frame with a copy button that appears on hover, and hands the
// button back through copyButton. The label must already have a parent, which becomes the block's
// parent before the label moves into the frame. The copied function runs at each click, so it can
// return text that changes.
QWidget* ConversationDetailView::copyableBlock(QLabel* text, QPushButton** copyButton, std::function<QString()> copied)
{
    auto* block = new lists_ui::HoverArea(text->parentWidget());
    auto* frame = new lists_ui::OutlinedFrame(12, lists_ui::faintOutline(), 1, block);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(12, 12, 12, 12);
    text->setParent(frame);
    inner->addWidget(text);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    auto* button = lists_ui::symbolButton(QStringLiteral("document.on.clipboard"), 16, { Qt::white }, block);
    button->setFixedSize(44, 44);
    button->setVisible(false);
    connect(button, &QPushButton::clicked, this, [copied] { copyText(copied()); });
    *copyButton = button;
    block->onHover = [block, button](bool hovered) {
        // The button is in no layout, so it is placed by hand, and at each hover because the
        // block's width may have changed. In a block 300 wide it goes to x 260, its 44 pixels
        // reaching 4 past the right edge, just as it starts 4 above the top.
        button->move(block->width() - 44 + 4, -4);
        // Lifts it above the frame, which fills the block.
        button->raise();
        button->setVisible(hovered);
    };
    return block;
}

QPushButton* ConversationDetailView::tabButton(MessagesViewModel::DetailsTab tab) const
{
    return tab == MessagesViewModel::DetailsTab::summary ? m_summaryTab : m_transcriptTab;
}

void ConversationDetailView::setDetailsTab(MessagesViewModel::DetailsTab tab)
{
    m_detailsTab = tab;
    refreshTab();
}

void ConversationDetailView::setUserStatus(std::optional<MessagesViewModel::Status> status)
{
    m_avatar->setStatus(status);
}

// Brings the tab buttons and the shared label in line with m_detailsTab, so it must run after each
// change of tab.
void ConversationDetailView::refreshTab()
{
    for (auto tab : MessagesViewModel::allDetailsTabs) {
        const bool selected = tab == m_detailsTab;
        tabButton(tab)->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; font-size: 14px; font-weight: %2; padding: 6px 14px;"
                           " border-radius: 12px; border: 1px solid %3; background: transparent; }")
                .arg(selected ? QStringLiteral("white") : QStringLiteral("gray"),
                    selected ? QStringLiteral("600") : QStringLiteral("400"),
                    selected ? QStringLiteral("white") : QStringLiteral("rgba(128,128,128,77)")));
    }
    if (m_detailsTab == MessagesViewModel::DetailsTab::summary) {
        // The transcript tab leaves the label in rich text mode; without the reset, markup
        // characters in a summary could be read as HTML.
        m_tabText->setTextFormat(Qt::PlainText);
        m_tabText->setText(m_conversation.summary.value_or(QStringLiteral("No summary")));
        return;
    }
    // Roles as headings over their texts, one entry after another.
    QString html;
    for (const auto& transcript : m_conversation.transcripts) {
        // Escaping shows characters such as < and & as written. Both strings go in with a single
        // arg call, so a "%2" inside the role is not taken for the second place. With no
        // transcripts the label ends up empty.
        html += QStringLiteral("<p><b style=\"color:white\">%1:</b><br>%2</p>")
                    .arg(MessagesViewModel::capitalized(transcript.role).toHtmlEscaped(),
                        transcript.text.toHtmlEscaped());
    }
    m_tabText->setTextFormat(Qt::RichText);
    m_tabText->setText(html);
}

void ConversationDetailView::copyText(const QString& text)
{
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// The list is created before the subscriptions because rebuild works on it. The generic handler
// fits all three publishers, whose value types differ; the new value is ignored, as rebuild reads
// everything from the view model.
MessagesView::MessagesView(MessagesViewModel* viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_list.emplace(this, layout, QStringLiteral("No messages"), QStringLiteral("noMessages"), 0,
        [this] { checkLastRowVisible(); });

    QPointer<MessagesView> self(this);
    auto refresh = [self](const auto&) {
        if (self)
            self->rebuild();
    };
    m_subscriptions.push_back(viewModel->conversations.subscribe(refresh));
    m_subscriptions.push_back(viewModel->isLoading.subscribe(refresh));
    m_subscriptions.push_back(viewModel->userStatuses.subscribe(refresh));
}

std::optional<MessagesViewModel::Status> MessagesView::statusOf(const DigitalTwinConversation& conversation) const
{
    // Kept in a local so that the iterator stays valid while it is used. A callee missing from the
    // map has no known status.
    const auto statuses = m_viewModel->userStatuses.value();
    if (auto it = statuses.find(conversation.callee.id); it != statuses.end())
        return it->second;
    return std::nullopt;
}

// Throws the rows away and makes them anew on any change, so no pointer to a row may be kept
// across a call; m_rows is refilled together with the list.
void MessagesView::rebuild()
{
    const auto conversations = m_viewModel->conversations.value();
    const bool loading = m_viewModel->isLoading.value();
    // The "No messages" note is wanted only when loading is over and nothing came, not while the
    // first results are awaited.
    m_list->clear(!loading && conversations.empty());
    m_rows.clear();
    for (const auto& conversation : conversations) {
        // The last conversation gets no divider.
        auto* row = new ConversationRow(conversation, statusOf(conversation),
            m_viewModel->isLastConversation(conversation), 44, 6, m_list->content());
        // The handler holds its own copy, so it does not depend on the local list that ends with
        // this method.
        row->onClick = [this, conversation] { select(conversation); };
        m_list->addRow(row);
        m_rows.push_back(row);
    }
    m_list->finish(loading);
    // Keeps the list blocked when a refresh arrives while a detail is open. The open detail is not
    // rebuilt and just gets the new status.
    m_list->content()->setEnabled(!showDetail());
    if (m_detail && m_selected)
        m_detail->setUserStatus(statusOf(*m_selected));
}

// Starts loading further conversations once the last row is in view, and does not wait for the
// result. Nothing here remembers an earlier request, so each call with that row in view asks
// again.
void MessagesView::checkLastRowVisible()
{
    if (m_rows.empty() || !isVisible())
        return;
    if (m_list->isInView(m_rows.back()))
        detach(m_viewModel->loadMoreIfNeeded(m_rows.back()->conversation()));
}

void MessagesView::select(const DigitalTwinConversation& conversation)
{
    if (showDetail())
        return; // the detail must be closed first
    m_selected = conversation;
    // The previous detail was only hidden, since closing starts from a click on its own button; it
    // is disposed of here, before its successor is made.
    if (m_detail)
        m_detail->deleteLater();
    if (!m_shield) {
        // Takes the clicks meant for what lies under the detail.
        m_shield = new QWidget(this);
        m_shield->setAttribute(Qt::WA_NoSystemBackground);
    }
    // The view does not own the model, so the call handler watches it and does nothing once it is
    // gone.
    QPointer<MessagesViewModel> model(m_viewModel);
    m_detail = new ConversationDetailView(
        conversation, statusOf(conversation),
        [model](MessagesViewModel::CallInfo info) {
            if (model)
                model->messagesCallAction.send(info);
        },
        [this] { closeDetail(); }, 56, this);
    m_list->content()->setEnabled(false);
    m_shield->show();
    // The order of raising matters: first the shield above the list, then the detail above the
    // shield, or the shield would take the detail's clicks too.
    m_shield->raise();
    m_detail->show();
    m_detail->raise();
    placeDetail();
}

void MessagesView::closeDetail()
{
    if (m_detail)
        m_detail->hide();
    if (m_shield)
        m_shield->hide();
    m_list->content()->setEnabled(true);
}

// Stretches the shield over the whole view and gives the detail the full width and nine tenths of
// the height, centred: a view 600 high yields a detail of 540 starting at y 30. It runs on opening
// and on each resize, and before the first selection there is nothing to place.
void MessagesView::placeDetail()
{
    if (m_shield)
        m_shield->setGeometry(rect());
    if (m_detail) {
        const int height = int(this->height() * 0.9);
        m_detail->setGeometry(0, (this->height() - height) / 2, width(), height);
    }
}

void MessagesView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeDetail();
}

} // namespace kalvo
