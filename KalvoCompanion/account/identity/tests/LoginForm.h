#pragma once

#include "KalvoCompanion/account/identity/AISSDKWebViewController.h"
#include "testing/CoroutineRunner.h"

#include <QString>
#include <QVariant>
#include <QWebEnginePage>

#include <chrono>

namespace kalvo::identity_testing {

// These tests link the web login in rather than loading it as the program does.
inline const bool webLoginLinkedIn = (registerWebLoginProvider(AISSDKWebViewController::provider()), true);

// Fills and submits the local provider's sign-in form once it is on the page.
inline bool submitLoginForm(QWebEnginePage* page, const QString& login)
{
    using testing_support::waitUntil;
    bool submitted = false;
    const QString script
        = QStringLiteral("(() => { const field = document.querySelector('input[name=login]');"
                         " if (!field) return false;"
                         " field.value = '%1'; document.querySelector('input[name=password]').value = 'any-password';"
                         " field.form.submit(); return true; })()")
              .arg(login);
    waitUntil(
        [&] {
            bool answered = false;
            page->runJavaScript(script, [&](const QVariant& result) {
                submitted = result.toBool();
                answered = true;
            });
            waitUntil([&] { return answered; }, std::chrono::seconds(5));
            // A form not on the page yet is looked for again a little later, not at once.
            if (!submitted)
                waitUntil([] { return false; }, std::chrono::milliseconds(200));
            return submitted;
        },
        std::chrono::seconds(60));
    return submitted;
}

} // namespace kalvo::identity_testing
