// The settings page's ports for tests: no live connection lines, a manual pull that ends at once, no
// share links; a test sets its own where it watches one.
#pragma once

#include "settings/settingsActions.h"

namespace bc::test {

inline settings::SettingsPorts testSettingsPorts()
{
    settings::SettingsPorts p;
    p.onRealtimeDiag = [](std::function<void(const QStringList &)>) { return std::function<void()>([] {}); };
    p.pullNow = [](const QString &, std::function<void()> done) { done(); };
    p.listShareLinks = []() -> QCoro::Task<QList<workspaces::ShareLinkEntry>> { co_return QList<workspaces::ShareLinkEntry>(); };
    p.stopShareLink = [](QString id) -> QCoro::Task<workspaces::StoppedLink> {
        co_return workspaces::StoppedLink{id, QStringLiteral("stopped"), std::nullopt};
    };
    return p;
}

} // namespace bc::test
