/*
 * Declares the contacts window's content and the list widget inside it. ContactsView owns both
 * view models and hands plain pointers to its child widgets, so the models are shared but have a
 * single owner. MentorListView turns the model's rows into widgets and draws them again after each
 * change the model publishes. The accessors return widgets that stay owned by the view.
 */
#pragma once

#include "KalvoCompanion/lists/ContactsViewModel.h"
#include "KalvoCompanion/lists/ListsWidgets.h"
#include "KalvoCompanion/lists/MessagesViewModel.h"
#include "platform/core/Subscription.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace kalvo {

class DropdownPickerBase;
class MentorRowView;
class MessagesView;
class SpinnerView;

// The list of companions of the selected tab: rows, the spinner while loading, "No results".
class MentorListView : public QWidget {
public:
    // Does not take ownership of the view model, which must be non-null and must still exist
    // whenever the list is rebuilt or scrolled.
    MentorListView(ContactsViewModel* viewModel, QWidget* parent = nullptr);

    // Returns a copy in display order. The pointers are good until the next rebuild, which
    // replaces the row widgets.
    std::vector<MentorRowView*> rows() const { return m_rows; }
    QLabel* emptyLabel() const { return m_list->emptyLabel(); }
    SpinnerView* spinner() const { return m_list->spinner(); }
    QScrollArea* scrollArea() const { return m_list->scrollArea(); }

    void rebuild();

private:
    void checkLastRowVisible();

    ContactsViewModel* m_viewModel;
    // Optional because it is created in the constructor's body; it is set from then on, which the
    // accessors above rely on.
    std::optional<lists_ui::RowList> m_list;
    std::vector<MentorRowView*> m_rows;
    std::vector<platform::Subscription> m_subscriptions;
};

// The contacts window's content: the Messages, Favorites, Recents and All Companions tabs, the
// search field (and on Favorites the filter) over the companion list, or the conversation history.
class ContactsView : public QWidget {
public:
    // Either model may be null. A default contacts model is then created, or a messages model
    // whose history is not loaded.
    ContactsView(std::unique_ptr<ContactsViewModel> viewModel, std::unique_ptr<MessagesViewModel> messagesVM,
        QWidget* parent = nullptr);
    ~ContactsView() override;

    ContactsViewModel* viewModel() const { return m_viewModel.get(); }
    MessagesViewModel* messagesVM() const { return m_messagesVM.get(); }

    // Throws std::out_of_range for a tab that has no button; the constructor adds one for each
    // entry of its tab table.
    QPushButton* tabButton(ContactsViewModel::Tab tab) const { return m_tabButtons.at(tab); }
    QLineEdit* searchField() const { return m_searchField; }
    QPushButton* clearButton() const { return m_clearButton; }
    DropdownPickerBase* filterPicker() const { return m_filterPicker; }
    MentorListView* listView() const { return m_listView; }
    MessagesView* messagesView() const { return m_messagesView; }
    bool isShowingMessages() const;

private:
    void showTab(ContactsViewModel::Tab tab);
    void styleTabs(ContactsViewModel::Tab selected);

    std::unique_ptr<ContactsViewModel> m_viewModel;
    std::unique_ptr<MessagesViewModel> m_messagesVM;
    std::map<ContactsViewModel::Tab, QPushButton*> m_tabButtons;
    QStackedWidget* m_pages = nullptr;
    QWidget* m_companionsPage = nullptr;
    QLineEdit* m_searchField = nullptr;
    QPushButton* m_clearButton = nullptr;
    // Held by its base type, so this header does not need the picker template.
    DropdownPickerBase* m_filterPicker = nullptr;
    MentorListView* m_listView = nullptr;
    MessagesView* m_messagesView = nullptr;
    // True when the caller supplied a messages model; showTab checks it before asking for
    // conversations.
    bool m_loadsHistory = false;
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
