// The sign-in's ports for tests: no cloud. Each cloud call fails with "No cloud in this test.", a
// browser page opens nowhere, and nothing is tracked; a test sets its own where it watches one.
#pragma once

#include "core/error.h"
#include "sync/authActions.h"

namespace bc::test {

inline sync::AuthPorts testAuthPorts()
{
    const auto noCloud = [] { return bc::Error(QStringLiteral("No cloud in this test.")); };
    sync::AuthPorts p;
    p.signInWithPassword = [noCloud](QString, QString) -> QCoro::Task<store::AccountInfo> {
        throw noCloud();
        co_return store::AccountInfo{};
    };
    p.exchangeCode = [noCloud](QString, QString) -> QCoro::Task<store::AccountInfo> {
        throw noCloud();
        co_return store::AccountInfo{};
    };
    p.sendResetMail = [noCloud](QString, QString) -> QCoro::Task<void> {
        throw noCloud();
        co_return;
    };
    p.resendConfirmation = [noCloud](QString, QString) -> QCoro::Task<void> {
        throw noCloud();
        co_return;
    };
    p.notifySecurityAlert = [](QJsonObject) -> QCoro::Task<void> { co_return; };
    p.authorizeUrl = [](QString provider, QString, QString) { return QStringLiteral("http://127.0.0.1:1/authorize/") + provider; };
    p.openExternal = [](QString) {};
    p.trackEvent = [](const QString &, const QJsonObject &) {};
    p.prefetchProfile = [](QString) -> QCoro::Task<void> { co_return; };
    return p;
}

} // namespace bc::test
