#pragma once

#include "KalvoCompanion/lists/CompanionMenuViewModel.h"
#include "platform/core/Subscription.h"

#include <QImage>
#include <QPushButton>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;

namespace kalvo {

// What the menu's rows do. The program fills in those that reach the window manager and the
// application's delegate; the web pages, the sign-out question and the digital twin have their
// own defaults.
struct CompanionMenuActions {
    std::function<void()> showDigitalTwin;
    std::function<void(const QUrl&)> openURL;
    std::function<void()> showSettings;
    // Reads the window manager's state at the moment of the click.
    std::function<bool()> isVeyraModeActive;
    std::function<void()> showCompanionOnDesktop;
    std::function<void()> activateVeyraMode;
    // Asks "Are you sure you want to sign out?"; true signs out.
    std::function<bool()> confirmSignOut;
    std::function<void()> performSignOut;

    // How the digital-twin row opens its window when set; else the web window module opens it.
    static std::function<void()>& digitalTwinWindow()
    {
        static std::function<void()> show;
        return show;
    }
};

// The status and profile menu: header with name, e-mail and status, the status picker, and the
// digital twin, profile, help, settings, display mode and sign-out rows.
class CompanionMenuView : public QWidget {
public:
    enum class Row { digitalTwin, myProfile, help, settings, displayMode, signOut };

    CompanionMenuView(CompanionMenuViewModel* viewModel, CompanionMenuActions actions = {}, QWidget* parent = nullptr);
    ~CompanionMenuView() override;

    QPushButton* row(Row row) const { return m_rows.at(row); }
    QPushButton* statusButton() const { return m_statusButton; }
    QWidget* statusPicker() const { return m_picker; }
    std::vector<QPushButton*> pickerRows() const { return m_pickerRows; }
    QLabel* nameLabel() const { return m_name; }

private:
    void refresh();
    void rowClicked(Row row);

    CompanionMenuViewModel* m_viewModel;
    CompanionMenuActions m_actions;
    std::map<Row, QPushButton*> m_rows;
    QPushButton* m_statusButton = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_email = nullptr;
    QLabel* m_avatar = nullptr;
    QWidget* m_picker = nullptr;
    QWidget* m_pickerCard = nullptr;
    std::vector<QPushButton*> m_pickerRows;
    std::vector<platform::Subscription> m_subscriptions;
};

// The 50 x 50 button of the companion panel with the user's initials and presence badge; a click
// opens the menu in a popover with the picker closed.
class CompanionStatusProfileViewButton : public QWidget {
public:
    explicit CompanionStatusProfileViewButton(QWidget* parent = nullptr,
        CompanionMenuViewModel::Dependencies dependencies = {}, CompanionMenuActions actions = {});
    ~CompanionStatusProfileViewButton() override;

    CompanionMenuViewModel& viewModel() { return *m_viewModel; }
    QPushButton* statusButton() const { return m_statusButton; }
    QWidget* popover() const { return m_popover; }
    CompanionMenuView* menuView() const { return m_menuView; }

    void statusButtonClicked();
    // 40 x 40: a #505050 circle with the initials and a check-mark badge in the presence colour.
    QImage makeStatusImage() const;

private:
    void updateButtonAppearance();

    std::unique_ptr<CompanionMenuViewModel> m_viewModel;
    QPushButton* m_statusButton = nullptr;
    QWidget* m_popover = nullptr;
    CompanionMenuView* m_menuView = nullptr;
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
