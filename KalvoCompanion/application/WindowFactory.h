#pragma once

#include "KalvoCompanion/calls/IncomingCallController.h"
#include "KalvoCompanion/calls/IncomingCallWindowController.h"
#include "KalvoCompanion/interfaces/DynamicIsland.h"
#include "KalvoCompanion/lists/ContactsViewModel.h"
#include "KalvoCompanion/shell/kit/RBWindowController.h"

#include <QString>

#include <memory>

class QScreen;
class QWidget;

namespace kalvo {

// Makes the windows and views the window manager shows; the windows' own subsystems provide
// them. Every method may answer null: the manager then ends that step silently.
class WindowFactory {
public:
    static constexpr const char* mentorWindowControllerIdentifier = "MentorWindowController";
    static constexpr const char* veyraWindowControllerIdentifier = "VeyraWindowController";
    static constexpr const char* veyraDisclaimerWindowControllerIdentifier = "VeyraDisclaimerWindowController";
    static constexpr const char* incomingCallControllerNibName = "IncomingCallController";

    virtual ~WindowFactory() = default;

    // The program's window controllers by identifier (the class's name).
    virtual std::unique_ptr<RBWindowController> instantiateController(const QString& identifier) = 0;
    // Takes ownership of the window.
    virtual std::unique_ptr<IncomingCallWindowController> makeIncomingCallWindowController(QWidget* window) = 0;
    virtual std::unique_ptr<IncomingCallController> loadIncomingCallController(const QString& nibName) = 0;
    // Builds and shows the notch panel on the screen.
    virtual std::unique_ptr<DynamicIsland> makeDynamicIslandWindowController(
        QScreen* screen, QObject* navigationController, QObject* buttonsController)
        = 0;
    // Over the shared companion manager, with the catalogue loader of the "prod" environment.
    virtual std::unique_ptr<ContactsViewModel> makeContactsViewModel() = 0;
    virtual std::unique_ptr<MessagesViewModel> makeMessagesViewModel(int pageSize) = 0;
    // The contacts window's root view; it owns the two models.
    virtual QWidget* makeContactsView(
        std::unique_ptr<ContactsViewModel> contacts, std::unique_ptr<MessagesViewModel> messages)
        = 0;
    // The settings window's root view over the shared settings.
    virtual QWidget* makeSettingsView() = 0;
};

} // namespace kalvo
