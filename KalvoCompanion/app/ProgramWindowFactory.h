#pragma once

#include "KalvoCompanion/window/CompanionWindowController.h"
#include "PlaceholderWindowFactory.h"

namespace kalvo {

// The program's windows as far as they exist: the companion window is the real one.
class ProgramWindowFactory : public PlaceholderWindowFactory {
public:
    explicit ProgramWindowFactory(ProgramWindowEnvironment::Dependencies companion)
        : m_companion(companion)
    {
    }

    std::unique_ptr<RBWindowController> instantiateController(const QString& identifier) override
    {
        if (identifier == QLatin1String(mentorWindowControllerIdentifier))
            return std::make_unique<CompanionWindowController>(m_companion);
        return PlaceholderWindowFactory::instantiateController(identifier);
    }

private:
    ProgramWindowEnvironment::Dependencies m_companion;
};

} // namespace kalvo
