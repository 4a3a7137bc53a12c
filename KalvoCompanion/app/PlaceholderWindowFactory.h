#pragma once

#include "KalvoCompanion/application/WindowFactory.h"

namespace kalvo {

// The companion, 3D display, contacts and settings windows come from subsystems that are not part
// of the program yet: those windows are absent, and the window manager skips their steps. The
// incoming-call panel is the real one.
class PlaceholderWindowFactory : public WindowFactory {
public:
    std::unique_ptr<RBWindowController> instantiateController(const QString&) override { return nullptr; }
    std::unique_ptr<IncomingCallWindowController> makeIncomingCallWindowController(QWidget* window) override
    {
        return std::make_unique<IncomingCallWindowController>(window);
    }
    std::unique_ptr<IncomingCallController> loadIncomingCallController(const QString&) override
    {
        return std::make_unique<IncomingCallController>();
    }
    std::unique_ptr<DynamicIsland> makeDynamicIslandWindowController(QScreen*, QObject*, QObject*) override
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
