/*
 * Declares the widgets of the conversation history: a page that keeps a list of rows and can lay
 * one detail widget over them. The page reads a MessagesViewModel, while rows and detail hold no
 * model pointer: each gets its own copy of a conversation and an optional status when it is built.
 * Clicks, call requests and the close request leave them through std::function callbacks. The list
 * helper sits in an optional that the accessors dereference unchecked, so it has to be filled
 * before they are called; the detail sits in a QPointer that may be null.
 */
#pragma once

#include "KalvoCompanion/lists/ListsWidgets.h"
#include "KalvoCompanion/lists/MessagesViewModel.h"
#include "platform/core/Subscription.h"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kalvo {

class SpinnerView;

// One past conversation: the callee's avatar and presence, name, short summary and end time.
class ConversationRow : public QWidget {
public:
    // An empty userStatus keeps "no status known" apart from every real Status value.
    ConversationRow(DigitalTwinConversation conversation, std::optional<MessagesViewModel::Status> userStatus,
        bool hideDivider, int avatarSize, int avatarPadding, QWidget* parent = nullptr);
    const DigitalTwinConversation& conversation() const { return m_conversation; }
    lists_ui::CircleAvatar* avatar() const { return m_avatar; }
    QWidget* divider() const { return m_divider; }
    // Public because it is set after construction, not passed to the constructor; it is empty
    // until then, and calling an empty std::function throws.
    std::function<void()> onClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    DigitalTwinConversation m_conversation;
    lists_ui::CircleAvatar* m_avatar = nullptr;
    QWidget* m_divider = nullptr;
};

// A conversation's detail over the history: callee, call buttons, subject, summary and transcript,
// each copyable.
class ConversationDetailView : public QWidget {
public:
    // Both callbacks are handed over here and have no setter, so they must be complete at
    // construction.
    ConversationDetailView(DigitalTwinConversation conversation, std::optional<MessagesViewModel::Status> userStatus,
        std::function<void(MessagesViewModel::CallInfo)> onCallAction, std::function<void()> onClose, int avatarSize,
        QWidget* parent = nullptr);

    MessagesViewModel::DetailsTab detailsTab() const { return m_detailsTab; }
    void setDetailsTab(MessagesViewModel::DetailsTab tab);
    QPushButton* companionCallButton() const { return m_companionCall; }
    QPushButton* personCallButton() const { return m_personCall; }
    QPushButton* closeButton() const { return m_close; }
    QPushButton* tabButton(MessagesViewModel::DetailsTab tab) const;
    // The copy button of the subject block and of the tab's block (shown while hovered).
    QPushButton* subjectCopyButton() const { return m_subjectCopy; }
    QPushButton* tabCopyButton() const { return m_tabCopy; }
    QLabel* subjectText() const { return m_subjectText; }
    QLabel* tabText() const { return m_tabText; }
    // The view has no model to ask, so a presence change after construction has to be pushed in
    // through here.
    void setUserStatus(std::optional<MessagesViewModel::Status> status);

    // Clears the general pasteboard and puts the text on it.
    static void copyText(const QString& text);

private:
    // The new button goes back through copyButton, which lets one helper fill both m_subjectCopy
    // and m_tabCopy. The text comes as a function, not a string, because the tab's text depends on
    // the selected tab.
    QWidget* copyableBlock(QLabel* text, QPushButton** copyButton, std::function<QString()> copied);
    void refreshTab();

    DigitalTwinConversation m_conversation;
    MessagesViewModel::DetailsTab m_detailsTab = MessagesViewModel::DetailsTab::summary;
    lists_ui::CircleAvatar* m_avatar = nullptr;
    QPushButton* m_companionCall = nullptr;
    QPushButton* m_personCall = nullptr;
    QPushButton* m_close = nullptr;
    QPushButton* m_summaryTab = nullptr;
    QPushButton* m_transcriptTab = nullptr;
    QPushButton* m_subjectCopy = nullptr;
    QPushButton* m_tabCopy = nullptr;
    QLabel* m_subjectText = nullptr;
    QLabel* m_tabText = nullptr;
};

// The conversation-history page of the contacts window.
class MessagesView : public QWidget {
public:
    explicit MessagesView(MessagesViewModel* viewModel, QWidget* parent = nullptr);

    std::vector<ConversationRow*> rows() const { return m_rows; }
    QLabel* emptyLabel() const { return m_list->emptyLabel(); }
    SpinnerView* spinner() const { return m_list->spinner(); }
    ConversationDetailView* detail() const { return m_detail; }
    // isVisible() is also false while a parent is hidden, so an open detail on a hidden page gives
    // false here although detail() is not null.
    bool showDetail() const { return m_detail && m_detail->isVisible(); }
    const std::optional<DigitalTwinConversation>& selectedConversation() const { return m_selected; }

    void rebuild();
    void select(const DigitalTwinConversation& conversation);
    void closeDetail();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<MessagesViewModel::Status> statusOf(const DigitalTwinConversation& conversation) const;
    void checkLastRowVisible();
    void placeDetail();

    // A plain pointer that does not turn null by itself: the model has to outlive its use here.
    MessagesViewModel* m_viewModel;
    std::optional<lists_ui::RowList> m_list;
    std::vector<ConversationRow*> m_rows;
    // A copy, not a pointer into the model's list, so it stays valid when a reset empties that
    // list.
    std::optional<DigitalTwinConversation> m_selected;
    QWidget* m_shield = nullptr;
    // Turns null when the widget is deleted, whoever deletes it, so test it before each use.
    QPointer<ConversationDetailView> m_detail;
    // Declared last and so destroyed first, while the members above still exist.
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
