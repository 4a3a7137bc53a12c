#include "StandInServices.h"

namespace kalvo {

StandInServices::StandInServices()
    : m_logger("StandInServices")
{
}

void StandInServices::standInFor(AppDelegateServices& services)
{
    services.windowManager = this;
    services.loginController = this;
    services.identity = this;
    services.mentorAPIManager = this;
    services.downloadManager = this;
}

void StandInServices::showSettingsWindow()
{
    m_logger.logInfo(QStringLiteral("No settings window here"));
}

void StandInServices::showLoginWindow(bool, std::function<void(bool)>)
{
    // No login window: the program stays signed out and holds the links it receives.
    m_logger.logInfo(QStringLiteral("No sign-in here"));
}

void StandInServices::completeSignOut(
    std::optional<platform::Error> error, std::function<void(bool, std::optional<platform::Error>)> completion)
{
    if (completion)
        completion(true, std::move(error));
}

void StandInServices::signOut(std::function<void(std::optional<platform::Error>)> completion)
{
    if (completion)
        completion(std::nullopt);
}

QCoro::Task<> StandInServices::start()
{
    co_return;
}

QCoro::Task<> StandInServices::fetchCurrentUser()
{
    co_return;
}

QCoro::Task<> StandInServices::handleDeepLinks(std::vector<DeeplinkParser> links)
{
    m_logger.logInfo(QStringLiteral("Deep links to hand over: %1").arg(links.size()));
    co_return;
}

} // namespace kalvo
