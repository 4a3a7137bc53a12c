#pragma once

#include "KalvoCompanion/shell/windows/WindowFactory.h"

namespace kalvo {

// The companion, 3D display, call, contacts and settings windows come from subsystems that are
// not part of the program yet: every window is absent, and the window manager skips its step.
class PlaceholderWindowFactory : public WindowFactory {
public:
    std::unique_ptr<RBWindowController> instantiateController(const QString&) override { return nullptr; }
    // Refusing leaves the window with the caller, which deletes it.
    std::unique_ptr<IncomingCallWindowController> makeIncomingCallWindowController(QWidget*) override
    {
        return nullptr;
    }
    std::unique_ptr<IncomingCallController> loadIncomingCallController(const QString&) override { return nullptr; }
    std::unique_ptr<DynamicIslandWindowController> makeDynamicIslandWindowController(QScreen*, QObject*, QObject*) override
    {
        return nullptr;
    }
    std::unique_ptr<ContactsViewModel> makeContactsViewModel() override { return nullptr; }
    std::unique_ptr<MessagesViewModel> makeMessagesViewModel(int) override { return nullptr; }
    QWidget* makeContactsView(std::unique_ptr<ContactsViewModel>, std::unique_ptr<MessagesViewModel>) override
    {
        return nullptr;
    }
    QWidget* makeSettingsView() override { return nullptr; }
};

} // namespace kalvo
