/*
 * Draws the profile menu and the round status button whose popover holds it. Both read one view
 * model: a click on the status line or in the picker only writes published fields there, and the
 * change comes back through a subscription to refresh(), which redraws the menu. The other rows go
 * through rowClicked() to the callbacks in CompanionMenuActions, some of which get defaults at
 * construction. The widgets must be built before the subscriptions are made, because refresh()
 * uses the labels, the rows and the picker.
 */
#include "CompanionMenuView.h"

#include "DigitalTwinWebWindow.h"
#include "KalvoCompanion/shell/AccountPage.h"
#include "KalvoCompanion/shell/TextHelpers.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"
#include "ListsWidgets.h"
#include "PopoverPlacement.h"
#include "WebPages.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace kalvo {

namespace {

using Status = CompanionMenuViewModel::Status;

// Top-to-bottom order of the picker. pickerRows() has the same order, so index 0 is online and
// index 3 is offline.
const Status pickerOrder[] = { Status::online, Status::busy, Status::away, Status::offline };

// Fills only callbacks that are empty, so a caller's own function is kept. Settings, the display
// mode and the sign-out itself get no default and may stay empty, which is why rowClicked() tests
// them before calling.
CompanionMenuActions withDefaults(CompanionMenuActions actions, QWidget* owner)
{
    if (!actions.showDigitalTwin)
        actions.showDigitalTwin = [] {
            // The hook is read at each click, so one that is set after the menu was built still
            // takes effect.
            if (const auto& show = CompanionMenuActions::digitalTwinWindow())
                show();
            else
                showDigitalTwinWebWindow();
        };
    if (!actions.openURL)
        actions.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!actions.confirmSignOut) {
        // The callback may be copied and outlive the owner; through the QPointer the box then has
        // no parent instead of a dangling one.
        QPointer<QWidget> parent(owner);
        actions.confirmSignOut = [parent] {
            QMessageBox box(QMessageBox::Question, QStringLiteral("Sign out"),
                QStringLiteral("Are you sure you want to sign out?"), QMessageBox::NoButton, parent);
            box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
            auto* confirm = box.addButton(QStringLiteral("Sign out"), QMessageBox::DestructiveRole);
            box.exec();
            // Only a click on this very button counts as consent: Cancel, Escape or closing the
            // box gives false.
            return box.clickedButton() == confirm;
        };
    }
    return actions;
}

// The title also becomes the object name, which stays as given here: the display mode row is still
// named "Activate View" when refresh() changes its text to "Desktop Mode".
QPushButton* menuRow(const QString& icon, const QString& title, const QColor& iconColor, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setObjectName(title);
    button->setIcon(lists_ui::symbolIcon(icon, 16, { iconColor }));
    button->setIconSize(QSize(18, 16));
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { text-align: left; color: white; font-size: 14px; padding: 8px 16px; border: none;"
        " border-radius: 6px; background: transparent; }"
        " QPushButton:hover { background: rgba(255,255,255,20); } QPushButton:disabled { color: gray; }"));
    return button;
}

} // namespace

// The view model is borrowed, not owned: refresh() reads it and the click handlers write to it, so
// it must be valid whenever either can run. The actions are taken by value and completed with
// defaults, with this widget as the parent of the sign-out question.
CompanionMenuView::CompanionMenuView(CompanionMenuViewModel* viewModel, CompanionMenuActions actions, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_actions(withDefaults(std::move(actions), this))
{
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, lists_ui::darkBackground());
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 35, 0, 35);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 0, 16, 0);
    header->setSpacing(10);
    m_avatar = new QLabel(this);
    m_avatar->setFixedSize(40, 40);
    m_avatar->setAlignment(Qt::AlignCenter);
    m_avatar->setStyleSheet(QStringLiteral("background: rgba(128,128,128,77); border-radius: 20px; color: white;"
                                           " font-size: 16px; font-weight: 600;"));
    header->addWidget(m_avatar);
    auto* who = new QVBoxLayout;
    who->setSpacing(2);
    m_name = new QLabel(this);
    m_name->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 500;"));
    m_email = new QLabel(this);
    m_email->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
    who->addWidget(m_name);
    who->addWidget(m_email);
    m_statusButton = new QPushButton(this);
    m_statusButton->setObjectName(QStringLiteral("status"));
    m_statusButton->setMinimumHeight(46);
    m_statusButton->setCursor(Qt::PointingHandCursor);
    m_statusButton->setStyleSheet(QStringLiteral("QPushButton { text-align: left; color: gray; font-size: 13px;"
                                                 " border: none; background: transparent; }"));
    // Flips the published flag and nothing else; refresh() then shows or hides the picker and
    // turns the chevron.
    connect(m_statusButton, &QPushButton::clicked, this,
        [this] { m_viewModel->showStatusPicker.set(!m_viewModel->showStatusPicker.value()); });
    who->addWidget(m_statusButton);
    header->addLayout(who, 1);
    column->addLayout(header);

    auto addDivider = [&] {
        auto* line = new QFrame(this);
        line->setFixedHeight(1);
        line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,40); margin-left: 20px; margin-right: 20px;"));
        column->addSpacing(3);
        column->addWidget(line);
        column->addSpacing(3);
    };
    // Registers the button under its Row. refresh() looks rows up with at(), which throws
    // std::out_of_range for one that was not added.
    auto addRow = [&](Row row, const QString& icon, const QString& title, QColor colour) {
        auto* button = menuRow(icon, title, colour, this);
        connect(button, &QPushButton::clicked, this, [this, row] { rowClicked(row); });
        m_rows.emplace(row, button);
        column->addWidget(button);
    };
    addDivider();
    addRow(Row::digitalTwin, QStringLiteral("person.crop.circle.badge.plus"), QStringLiteral("Digital Twin"),
        lists_ui::accent());
    addDivider();
    addRow(Row::myProfile, QStringLiteral("person.circle"), QStringLiteral("My Profile"), Qt::white);
    addRow(Row::help, QStringLiteral("questionmark.circle"), QStringLiteral("Help"), Qt::white);
    addDivider();
    addRow(Row::settings, QStringLiteral("gearshape"), QStringLiteral("Settings"), Qt::white);
    addRow(Row::displayMode, QStringLiteral("arrow.uturn.backward.circle"), QStringLiteral("Activate View"), Qt::white);
    addRow(Row::signOut, QStringLiteral("rectangle.portrait.and.arrow.right"), QStringLiteral("Sign Out"), Qt::white);
    column->addStretch(1);

    // The picker: a layer over the whole menu; a click beside the card closes it.
    auto* picker = new lists_ui::HoverArea(this);
    picker->onClick = [this] { m_viewModel->showStatusPicker.set(false); };
    m_picker = picker;
    // The card is a child of the layer, so it is shown, hidden and disabled together with it.
    m_pickerCard = new QWidget(m_picker);
    m_pickerCard->setAttribute(Qt::WA_StyledBackground);
    m_pickerCard->setStyleSheet(QStringLiteral("background: #2A2A2A; border-radius: 8px;"));
    m_pickerCard->setMinimumWidth(150);
    auto* card = new QVBoxLayout(m_pickerCard);
    card->setContentsMargins(0, 4, 0, 4);
    card->setSpacing(0);
    for (Status status : pickerOrder) {
        auto* button = new QPushButton(lists_ui::rawValue(status), m_pickerCard);
        button->setObjectName(lists_ui::rawValue(status));
        // The dot is drawn at 20 x 20 but shown at 10 x 10, which leaves spare pixels for a
        // high-density screen.
        QPixmap dot(20, 20);
        dot.fill(Qt::transparent);
        QPainter painter(&dot);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(lists_ui::presenceColor(status));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(0, 0, 20, 20));
        // Painting ends before the pixmap is copied into the icon, as a pixmap should not be
        // shared while a painter is active on it.
        painter.end();
        button->setIcon(QIcon(dot));
        button->setIconSize(QSize(10, 10));
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; color: white; padding: 8px 12px;"
                                             " border: none; border-radius: 4px; background: transparent; }"
                                             " QPushButton:hover { background: rgba(255,255,255,26); }"));
        // Once the view model is bound to a provider, a change of its status field is passed on to
        // that provider. The picker closes after the choice has been stored.
        connect(button, &QPushButton::clicked, this, [this, status] {
            m_viewModel->status.set(status);
            m_viewModel->showStatusPicker.set(false);
        });
        card->addWidget(button);
        m_pickerRows.push_back(button);
    }
    // No layout places the card in the layer, so it takes its size from its rows here, at least
    // 150 wide, and then a fixed position.
    m_pickerCard->adjustSize();
    m_pickerCard->move(60, 120);
    m_picker->hide();

    // One callback serves all eight fields. It ignores the delivered value, since refresh() reads
    // everything again, and the guard drops a call that arrives after the view is gone.
    QPointer<CompanionMenuView> self(this);
    auto redraw = [self](const auto&) {
        if (self)
            self->refresh();
    };
    m_subscriptions.push_back(viewModel->name.subscribe(redraw, platform::Delivery::immediate));
    m_subscriptions.push_back(viewModel->email.subscribe(redraw, platform::Delivery::immediate));
    m_subscriptions.push_back(viewModel->status.subscribe(redraw, platform::Delivery::immediate));
    m_subscriptions.push_back(viewModel->isSignOutDisabled.subscribe(redraw, platform::Delivery::immediate));
    m_subscriptions.push_back(viewModel->isVeyraModeActive.subscribe(redraw, platform::Delivery::immediate));
    m_subscriptions.push_back(viewModel->isVeyraScreenConnected.subscribe(redraw, platform::Delivery::immediate));
    m_subscriptions.push_back(viewModel->showStatusPicker.subscribe(redraw, platform::Delivery::immediate));
    m_subscriptions.push_back(viewModel->isStatusPickerDisabled.subscribe(redraw, platform::Delivery::immediate));
}

CompanionMenuView::~CompanionMenuView()
{
    // Dropped first, while the labels and rows that refresh() writes to still exist.
    m_subscriptions.clear();
}

// Redraws the whole menu from the view model, whichever field changed. It writes nothing back to
// the model, so it cannot set itself off again.
void CompanionMenuView::refresh()
{
    const QString name = m_viewModel->name.value();
    m_name->setText(name);
    m_email->setText(m_viewModel->email.value());
    m_avatar->setText(initials(name));
    const Status status = m_viewModel->status.value();
    const bool open = m_viewModel->showStatusPicker.value();
    m_statusButton->setText(QStringLiteral("●  ") + lists_ui::rawValue(status));
    m_statusButton->setIcon(lists_ui::symbolIcon(
        open ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), 13, { Qt::white }));
    // With the layout direction reversed, the chevron stands to the right of the text instead of
    // the left.
    m_statusButton->setLayoutDirection(Qt::RightToLeft);
    // Replaces the grey style set at construction, so that the text and its dot take the colour of
    // the current status.
    m_statusButton->setStyleSheet(QStringLiteral("QPushButton { text-align: right; color: %1; font-size: 13px;"
                                                 " border: none; background: transparent; }")
                                      .arg(lists_ui::presenceColor(status).name()));
    m_rows.at(Row::displayMode)
        ->setText(
            m_viewModel->isVeyraModeActive.value() ? QStringLiteral("Desktop Mode") : QStringLiteral("Activate View"));
    // Without the display the row is greyed out, whichever of its two titles it shows.
    m_rows.at(Row::displayMode)->setEnabled(m_viewModel->isVeyraScreenConnected.value());
    m_rows.at(Row::signOut)->setEnabled(!m_viewModel->isSignOutDisabled.value());
    // No layout manages the layer, so each refresh fits it to the menu's present size. Opening the
    // picker changes a field and therefore comes through here too.
    m_picker->setGeometry(rect());
    m_picker->setVisible(open);
    // Disabling the layer disables the status buttons in its card as well.
    m_picker->setEnabled(!m_viewModel->isStatusPickerDisabled.value());
    if (open)
        m_picker->raise();
}

// Runs the action of one row. showDigitalTwin, openURL and confirmSignOut have been given
// defaults, so they are called without a test; the other callbacks are skipped when empty.
void CompanionMenuView::rowClicked(Row row)
{
    switch (row) {
    case Row::digitalTwin:
        m_actions.showDigitalTwin();
        break;
    case Row::myProfile:
        openAccountPage(webPageURL(QStringLiteral("myProfile")), m_actions.openURL);
        break;
    case Row::help:
        m_actions.openURL(webPageURL(QStringLiteral("help")));
        break;
    case Row::settings:
        if (m_actions.showSettings)
            m_actions.showSettings();
        break;
    case Row::displayMode:
        // Asks the callback, not the view model's flag that gives the row its title. With no
        // callback the mode counts as off, and the click goes to activateVeyraMode.
        if (m_actions.isVeyraModeActive && m_actions.isVeyraModeActive()) {
            if (m_actions.showCompanionOnDesktop)
                m_actions.showCompanionOnDesktop();
        } else if (m_actions.activateVeyraMode) {
            m_actions.activateVeyraMode();
        }
        break;
    case Row::signOut:
        // The question comes first; a negative answer ends the condition there and nothing is
        // signed out.
        if (m_actions.confirmSignOut() && m_actions.performSignOut)
            m_actions.performSignOut();
        break;
    }
}

// Owns the view model and lends it to the menu, so a status picked in the popover also recolours
// the badge on the button. The view model's constructor has already set the name of a signed-in
// user when the first icon is drawn.
CompanionStatusProfileViewButton::CompanionStatusProfileViewButton(
    QWidget* parent, CompanionMenuViewModel::Dependencies dependencies, CompanionMenuActions actions)
    : QWidget(parent)
    , m_viewModel(std::make_unique<CompanionMenuViewModel>(std::move(dependencies)))
{
    setFixedSize(50, 50);
    m_statusButton = new QPushButton(this);
    m_statusButton->setFlat(true);
    m_statusButton->setGeometry(0, 0, 50, 50);
    m_statusButton->setStyleSheet(
        QStringLiteral("QPushButton { border: none; border-radius: 6px; background: transparent; }"));
    connect(m_statusButton, &QPushButton::clicked, this, [this] { statusButtonClicked(); });
    updateButtonAppearance();

    // Transient: it closes on a click outside it.
    m_popover = new QWidget(this, Qt::Popup);
    m_popover->resize(320, 540);
    auto* layout = new QVBoxLayout(m_popover);
    layout->setContentsMargins(0, 0, 0, 0);
    m_menuView = new CompanionMenuView(m_viewModel.get(), std::move(actions), m_popover);
    layout->addWidget(m_menuView);

    QPointer<CompanionStatusProfileViewButton> self(this);
    m_subscriptions.push_back(m_viewModel->status.subscribe([self](Status) {
        if (self)
            self->updateButtonAppearance();
    }));
}

CompanionStatusProfileViewButton::~CompanionStatusProfileViewButton()
{
    m_subscriptions.clear();
}

void CompanionStatusProfileViewButton::statusButtonClicked()
{
    // The same menu is shown at each opening, so a picker left open when the popover closed would
    // otherwise appear again.
    m_viewModel->showStatusPicker.set(false);
    // Under the button, or over it where the screen ends first (the compact window low on the
    // screen, the expanded window's caption bar along its bottom).
    PopoverPlacement::place(m_popover, this);
    m_popover->show();
}

// Draws the icon anew from the current name and status. At 40 x 40 in the 50 x 50 button it leaves
// 5 pixels free on each side.
void CompanionStatusProfileViewButton::updateButtonAppearance()
{
    m_statusButton->setIcon(QIcon(QPixmap::fromImage(makeStatusImage())));
    m_statusButton->setIconSize(QSize(40, 40));
    m_statusButton->setToolTip(QStringLiteral("Click to open menu"));
}

// Paints the circle, then the initials, then the badge, each over the one before. The circle of 30
// is centred in the image of 40: (40 - 30) / 2 = 5, so it spans 5 to 35 both ways.
QImage CompanionStatusProfileViewButton::makeStatusImage() const
{
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x50, 0x50, 0x50));
    painter.drawEllipse(QRectF(5, 5, 30, 30));
    QFont font = painter.font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(5, 5, 30, 30), Qt::AlignCenter, initials(m_viewModel->name.value()));
    // The badge sits at the circle's bottom right (image coordinates grow downwards here).
    if (SymbolImage::exists(QStringLiteral("checkmark.circle.fill"))) {
        // The symbol is requested at 22 and drawn at 11, for a finer edge. The badge covers x 26
        // to 37 and y 24 to 35, so it reaches 2 pixels past the circle's right edge and ends level
        // with its bottom. When the symbol does not exist, the image has no badge.
        const QImage badge = SymbolImage(QStringLiteral("checkmark.circle.fill"))
                                 .render(22, { lists_ui::presenceColor(m_viewModel->status.value()) });
        painter.drawImage(QRectF(26, 24, 11, 11), badge);
    }
    return image;
}

} // namespace kalvo
