/*
 * Builds the contacts window's widgets and keeps them in step with the view models. User input
 * goes one way, from button, field or picker into the model, and the widgets change when the model
 * publishes its new value. The companion list is rebuilt whole whenever the rows, the loading flag
 * or the tab change, and it asks for the next page when its last row comes into view. The message
 * history is a separate page of the same stack, whose call requests are passed on to the contacts
 * model. Callbacks that can outlive a widget hold a QPointer and check it first.
 */
#include "ContactsView.h"

#include "CustomDropdownPicker.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "ListsWidgets.h"
#include "MentorRowView.h"
#include "MessagesView.h"
#include "platform/core/Async.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kalvo {

QString description(ContactsViewModel::FavoritesFilter filter)
{
    return ContactsViewModel::toString(filter);
}

namespace {

using platform::detach;

// The label serves as both the button's text and its object name; the icon is a symbol name that
// styleTabs turns into a picture.
struct TabInfo {
    ContactsViewModel::Tab tab;
    const char* icon;
    const char* label;
};
// The order here is the order of the buttons from left to right.
constexpr TabInfo tabs[] = {
    { ContactsViewModel::Tab::messages, "envelope", "Messages" },
    { ContactsViewModel::Tab::favorites, "star.fill", "Favorites" },
    { ContactsViewModel::Tab::recents, "clock", "Recents" },
    { ContactsViewModel::Tab::all, "person.2.fill", "All Companions" },
};

} // namespace

// The view model must not be null: it is subscribed to here and read again on each rebuild.
MentorListView::MentorListView(ContactsViewModel* viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Built in the body because it needs the layout made just above. The callback lets the list
    // report back so that paging can be checked.
    m_list.emplace(
        this, layout, QStringLiteral("No results"), QStringLiteral("noResults"), 20, [this] { checkLastRowVisible(); });

    // The subscriptions call back into this widget, so they go through a guarded pointer that
    // turns null when the widget is deleted.
    QPointer<MentorListView> self(this);
    auto refresh = [self](const auto&) {
        if (self)
            self->rebuild();
    };
    // One handler serves three fields, since each of them alters what is drawn: the rows, the
    // spinner or empty text, and the call buttons.
    m_subscriptions.push_back(viewModel->mentors.subscribe(refresh));
    m_subscriptions.push_back(viewModel->isLoading.subscribe(refresh));
    m_subscriptions.push_back(viewModel->selectedTab.subscribe(refresh));
}

// Throws away the row widgets and makes new ones from the model's current values, so no state may
// be kept in a row widget.
void MentorListView::rebuild()
{
    const auto mentors = m_viewModel->mentors.value();
    const bool loading = m_viewModel->isLoading.value();
    // The flag is true only when loading has ended with no rows. While a request is out the list
    // is empty as well, and "No results" would be wrong then.
    m_list->clear(!loading && mentors.empty());
    // These pointers name the widgets of the cleared list and must not be used again.
    m_rows.clear();

    const bool showCallButton = m_viewModel->selectedTab.value() == ContactsViewModel::Tab::favorites;
    // A row's action can arrive when the model is already gone, so the rows hold a guarded pointer
    // instead of the raw one.
    QPointer<ContactsViewModel> model(m_viewModel);
    for (const auto& mentor : mentors) {
        auto* row = new MentorRowView(
            mentor, showCallButton, m_viewModel->isLastRow(*mentor),
            [model](MentorRowAction action) {
                if (model)
                    detach(model->handleRowAction(std::move(action)));
            },
            44, 6, m_list->content());
        m_list->addRow(row);
        // Kept in the same order as the model's rows, because checkLastRowVisible takes the last
        // entry as the last row shown.
        m_rows.push_back(row);
    }
    m_list->finish(loading);
}

void MentorListView::checkLastRowVisible()
{
    // Paging follows the last row coming into view; rows before it never page.
    if (m_rows.empty() || !isVisible())
        return;
    // The model decides whether a page is really fetched, so it does no harm to report the same
    // row several times.
    if (m_list->isInView(m_rows.back()))
        detach(m_viewModel->rowDidAppear(m_rows.back()->mentor()));
}

// Takes ownership of both models and fills in a default for one that is null, so the rest of the
// class can use them unchecked.
ContactsView::ContactsView(
    std::unique_ptr<ContactsViewModel> viewModel, std::unique_ptr<MessagesViewModel> messagesVM, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(std::move(viewModel))
    , m_messagesVM(std::move(messagesVM))
{
    if (!m_viewModel)
        m_viewModel = std::make_unique<ContactsViewModel>();
    // Without a history model the page stays empty and asks for nothing.
    m_loadsHistory = m_messagesVM != nullptr;
    if (!m_messagesVM)
        m_messagesVM = std::make_unique<MessagesViewModel>();
    setMinimumSize(600, 600);
    // Without this a child widget would not paint the Window colour set in the palette below.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, lists_ui::darkBackground());
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);

    auto* root = new QVBoxLayout(this);
    root->setSpacing(16);
    root->setContentsMargins(20, 20, 20, 0);

    auto* tabRow = new QHBoxLayout;
    tabRow->setSpacing(16);
    tabRow->addStretch(1);
    for (const auto& info : tabs) {
        auto* button = new QPushButton(QString::fromLatin1(info.label), this);
        button->setObjectName(QString::fromLatin1(info.label));
        button->setCursor(Qt::PointingHandCursor);
        // Remembered on the button because styleTabs draws the icon anew in another colour at each
        // tab change.
        button->setProperty("symbol", QString::fromLatin1(info.icon));
        const auto tab = info.tab;
        // A click only tells the model. The button's look and the page change in showTab, once
        // selectedTab has been published.
        connect(button, &QPushButton::clicked, this, [this, tab] { m_viewModel->selectTab(tab); });
        m_tabButtons.emplace(tab, button);
        tabRow->addWidget(button);
    }
    tabRow->addStretch(1);
    root->addLayout(tabRow);

    m_pages = new QStackedWidget(this);
    root->addWidget(m_pages, 1);

    // Companion tabs: search (and filter) above the list.
    m_companionsPage = new QWidget;
    auto* companions = new QVBoxLayout(m_companionsPage);
    companions->setContentsMargins(0, 0, 0, 0);
    companions->setSpacing(16);
    auto* searchRow = new QHBoxLayout;
    searchRow->setSpacing(12);
    auto* searchBox = new lists_ui::OutlinedFrame(12, lists_ui::faintOutline(), 1, m_companionsPage);
    auto* search = new QHBoxLayout(searchBox);
    search->setContentsMargins(8, 8, 8, 8);
    search->setSpacing(6);
    search->addWidget(lists_ui::symbolLabel(QStringLiteral("magnifyingglass"), 14, Qt::gray, searchBox));
    m_searchField = new QLineEdit(searchBox);
    m_searchField->setPlaceholderText(QStringLiteral("Search favorites..."));
    m_searchField->setFrame(false);
    m_searchField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: white; }"));
    QPalette fieldColours = m_searchField->palette();
    fieldColours.setColor(QPalette::PlaceholderText, Qt::gray);
    m_searchField->setPalette(fieldColours);
    search->addWidget(m_searchField, 1);
    m_clearButton = lists_ui::symbolButton(QStringLiteral("xmark.circle.fill"), 14, { Qt::gray }, searchBox);
    m_clearButton->setVisible(false);
    search->addWidget(m_clearButton);
    searchRow->addWidget(searchBox, 1);

    // The lambdas below capture this pointer; m_viewModel is not replaced after this point.
    ContactsViewModel* model = m_viewModel.get();
    // The picker reads and writes the filter through the model, so a choice made here also
    // refreshes the rows.
    m_filterPicker = new CustomDropdownPicker<ContactsViewModel::FavoritesFilter>(
        { [model] { return model->selectedFilter.value(); },
            [model](const ContactsViewModel::FavoritesFilter& filter) { model->setSelectedFilter(filter); } },
        { ContactsViewModel::FavoritesFilter::all, ContactsViewModel::FavoritesFilter::synthetic,
            ContactsViewModel::FavoritesFilter::twin },
        lists_ui::darkBackground(), lists_ui::darkBackground(), 190, m_companionsPage);
    searchRow->addWidget(m_filterPicker);
    companions->addLayout(searchRow);
    m_listView = new MentorListView(model, m_companionsPage);
    companions->addWidget(m_listView, 1);
    m_pages->addWidget(m_companionsPage);
    // Drawn above the list so an open drop-down covers the rows.
    searchBox->raise();
    m_filterPicker->raise();

    m_messagesView = new MessagesView(m_messagesVM.get());
    m_pages->addWidget(m_messagesView);

    // textEdited fires for typing but not for setText, so writing the query back into the field
    // below does not start another search.
    connect(m_searchField, &QLineEdit::textEdited, this, [model](const QString& text) { model->setSearchQuery(text); });
    // The field is not cleared directly: the model publishes the empty query, and the subscription
    // below empties the field and hides this button.
    connect(m_clearButton, &QPushButton::clicked, this, [model] { model->setSearchQuery(QString()); });

    QPointer<ContactsView> self(this);
    m_subscriptions.push_back(model->searchQuery.subscribe([self](const QString& query) {
        if (!self)
            return;
        // While the user types, both texts are already equal. Calling setText anyway would move
        // the cursor to the end in the middle of an edit.
        if (self->m_searchField->text() != query)
            self->m_searchField->setText(query);
        self->m_clearButton->setVisible(!query.isEmpty());
    }));
    m_subscriptions.push_back(model->selectedFilter.subscribe([self](ContactsViewModel::FavoritesFilter) {
        if (self)
            self->m_filterPicker->updateView();
    }));
    m_subscriptions.push_back(model->selectedTab.subscribe([self](ContactsViewModel::Tab tab) {
        if (self)
            self->showTab(tab);
    }));
    // The messages page only announces a call; the contacts model, which knows the action
    // delegate, places it.
    m_subscriptions.push_back(
        m_messagesVM->messagesCallAction.subscribe([self](const MessagesViewModel::CallInfo& info) {
            if (self)
                detach(self->m_viewModel->callCompanion(info.mentorId, info.callRealUser));
        }));
    // Styles the buttons and picks the page for the tab the model starts on, without waiting for a
    // click.
    showTab(model->selectedTab.value());
}

ContactsView::~ContactsView()
{
    // Ends the callbacks before the models and widgets they use are taken down.
    m_subscriptions.clear();
}

bool ContactsView::isShowingMessages() const
{
    return m_pages->currentWidget() == m_messagesView;
}

// Restyles all the buttons on each change, so the previously selected one loses its highlight
// without being tracked.
void ContactsView::styleTabs(ContactsViewModel::Tab selected)
{
    for (auto& [tab, button] : m_tabButtons) {
        const bool isSelected = tab == selected;
        const QColor colour = isSelected ? QColor(Qt::white) : QColor(Qt::gray);
        button->setIcon(lists_ui::symbolIcon(button->property("symbol").toString(), 14, { colour }));
        button->setIconSize(QSize(14, 14));
        button->setProperty("selected", isSelected);
        // A selected tab gets white text, weight 600 and a white border; the others get gray, 400
        // and a gray border with alpha 77 of 255, about 30 percent.
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 14px; font-weight: %2;"
                                             " padding: 6px 14px; border-radius: 12px; border: 1px solid %3;"
                                             " background: transparent; }")
                                  .arg(isSelected ? QStringLiteral("white") : QStringLiteral("gray"),
                                      isSelected ? QStringLiteral("600") : QStringLiteral("400"),
                                      isSelected ? QStringLiteral("white") : QStringLiteral("rgba(128,128,128,77)")));
    }
}

// Runs at construction and for each published tab; the three companion tabs share one page and
// differ in the model's rows and the filter.
void ContactsView::showTab(ContactsViewModel::Tab tab)
{
    styleTabs(tab);
    if (tab == ContactsViewModel::Tab::messages) {
        // Must be read before the page is switched, since afterwards it would be true in every
        // case. It keeps a repeated call from loading the history again.
        const bool wasShowing = isShowingMessages();
        m_pages->setCurrentWidget(m_messagesView);
        if (!wasShowing && m_loadsHistory)
            detach(m_messagesVM->loadConversations(true));
        return;
    }
    // The filter applies to favourites, so the picker is hidden on the other companion tabs.
    m_filterPicker->setVisible(tab == ContactsViewModel::Tab::favorites);
    m_pages->setCurrentWidget(m_companionsPage);
}

} // namespace kalvo
