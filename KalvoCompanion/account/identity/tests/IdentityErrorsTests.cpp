/*
 * Checks how identity errors and user details become what the rest of the application sees, and
 * the exact form of a log line. A table of AISSDKError values goes through their own text and then
 * through AISSDKErrorWrapper, generated JWTs become user names, and an adapted completion is
 * called with and without values. The log test redirects the process's stdout, so its order of
 * flush, redirect, log, flush and restore matters.
 */
#include "KalvoCompanion/account/identity/AISSDKError.h"
#include "KalvoCompanion/account/identity/AISSDKLog.h"
#include "KalvoCompanion/account/identity/AISSDKWrappers.h"
#include "KalvoCompanion/account/identity/GeneralAuth.h"
#include "TestIdentityProvider.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

using namespace kalvo;
using Case = AISSDKError::Case;

TEST(IdentityErrors, MessagesAndApplicationMapping)
{
    struct Row {
        AISSDKError error;
        const char* message;
        GeneralAuthError::Case general;
        const char* generalMessage;
    };
    const platform::HttpError http(platform::HttpError::Kind::timedOut, "The request timed out.");
    const Row rows[] = {
        { Case::unknown, "Unknown", GeneralAuthError::Case::unknown, "Unknown" },
        { Case::cancelled, "Cancelled", GeneralAuthError::Case::cancelled, "Cancelled" },
        { Case::badTokenResponse, "Bad Token Response", GeneralAuthError::Case::internalError,
            "Internal Error: badTokenResponse" },
        { Case::wrongConfiguration, "Wrong Configuration", GeneralAuthError::Case::internalError,
            "Internal Error: wrongConfiguration" },
        { Case::sessionIsAbsentInKeychain, "Session not stored", GeneralAuthError::Case::internalError,
            "Internal Error: sessionIsAbsentInKeychain" },
        { Case::sessionExpired, "Session Expired", GeneralAuthError::Case::internalError,
            "Internal Error: sessionExpired" },
        { Case::endpointNil, "Endpoint is Nil", GeneralAuthError::Case::internalError, "Internal Error: endpointNil" },
        { AISSDKError::underlyingHTTPError(http), "Underlying HttpError: timedOut: The request timed out.",
            GeneralAuthError::Case::internalError,
            "Internal Error: underlyingHTTPError(timedOut: The request timed out.)" },
        { AISSDKError::internalError({ "D", 1, "broken" }), "Internal Error: broken",
            GeneralAuthError::Case::internalError, "Internal Error: internalError(broken)" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.localizedDescription(), row.message);
        // Cancelled and unknown keep their own kind across the mapping, while the other rows
        // become internalError with the original case or text inside the message.
        const GeneralAuthError general = AISSDKErrorWrapper(row.error).generalAuthError();
        EXPECT_EQ(general.kind(), row.general) << row.message;
        EXPECT_EQ(general.localizedDescription(), row.generalMessage);
        if (general.kind() == GeneralAuthError::Case::internalError) {
            // Stops here when there is no wrapped error, because the next check dereferences it.
            ASSERT_TRUE(general.wrapped());
            // The login window shows the identity error's own text.
            EXPECT_EQ(general.wrapped()->localizedDescription(), row.message);
        }
    }
}

TEST(IdentityWrappers, FullNameAndCompletionAdapter)
{
    struct Row {
        const char* first;
        const char* last;
        const char* fullName;
    };
    // Trimming applies to the joined name, not to its parts: " Ann\t" and "Lee " join as " Ann\t
    // Lee " and come out as "Ann\t Lee", with the inner tab kept. It also drops the joining space
    // when one part is empty.
    for (const Row& row : { Row { "Ann", "Lee", "Ann Lee" }, Row { "Ann", "", "Ann" }, Row { "", "Lee", "Lee" },
             Row { "", "", "" }, Row { " Ann\t", "Lee ", "Ann\t Lee" } }) {
        const AISSDKUserInfo user(
            *JWT::decode(identity_testing::makeJWT({ { "firstName", row.first }, { "lastName", row.last } })));
        EXPECT_EQ(AISSDKUserInfoWrapper(user).fullName(), row.fullName);
    }

    int calls = 0;
    std::shared_ptr<GeneralAuth::UserInfo> seenUser;
    std::optional<GeneralAuthError> seenError;
    auto adapted = AISSDKAPIClientWrapper::adapt(
        [&](std::shared_ptr<GeneralAuth::UserInfo> user, std::optional<GeneralAuthError> error) {
            ++calls;
            seenUser = user;
            seenError = error;
        });
    // With neither user nor error the completion still runs, once, and gets null and nullopt.
    adapted(std::nullopt, std::nullopt);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(seenUser);
    EXPECT_FALSE(seenError);

    // With both given, both must arrive: the error does not suppress the user.
    adapted(AISSDKUserInfo(*JWT::decode(identity_testing::makeJWT({ { "firstName", "Ann" } }))),
        AISSDKError(Case::sessionExpired));
    ASSERT_TRUE(seenUser);
    EXPECT_EQ(seenUser->fullName(), "Ann");
    ASSERT_TRUE(seenError);
    EXPECT_EQ(seenError->localizedDescription(), "Internal Error: sessionExpired");
}

TEST(IdentityLog, LineFormat)
{
    QTemporaryFile capture;
    ASSERT_TRUE(capture.open());
    // Text already buffered has to leave before the redirect, or it would end up in the captured
    // file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(capture.handle(), STDOUT_FILENO);
    AISSDKLog(QStringLiteral("hello"), "/some/dir/AISSDKAPIClient.cpp", "refreshSession(completion:)", 42);
    // The log line may still sit in the stdio buffer; it must be flushed while the descriptor
    // points at the file.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The duplicated descriptor shares its offset with the file, and the log line moved it to the
    // end.
    capture.seek(0);
    EXPECT_EQ(capture.readAll(), "AISSDK: [AISSDKAPIClient.cpp:42] - refreshSession(completion:) - hello\n");
}
