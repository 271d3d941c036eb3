// What the settings page does beyond reading the store: the theme's preference push, backing up and
// restoring the personal vault, the manual pull, the share links, and testing the AI keys. The page's
// widgets call these; the cloud and the host come in through SettingsPorts, which the program fills
// and tests fake.
#pragma once

#include "store/state.h"
#include "workspaces/cardShareClient.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::store {
class StoreServices;
}

namespace bc::settings {

// All four are required: building the actions without one stops the program.
struct SettingsPorts {
    // Subscribes to the live connection's diagnostics, told at once and on each change as the lines
    // to show; the answer unsubscribes.
    std::function<std::function<void()>(std::function<void(const QStringList &lines)>)> onRealtimeDiag;
    // The full pull of the account and one outbox pass, side by side; done once both ended (failures
    // are the store's status to show).
    std::function<void(const QString &accountId, std::function<void()> done)> pullNow;
    std::function<QCoro::Task<QList<workspaces::ShareLinkEntry>>()> listShareLinks;
    std::function<QCoro::Task<workspaces::StoppedLink>(QString id)> stopShareLink;

    // The names of the members left empty.
    QStringList missingRequired() const;
};

// The outcome of a key test: ok, or the line that says why not.
struct KeyTestResult {
    bool ok = false;
    QString error;
};

// "Test Connection" of the Gemini key: a POST of a tiny prompt to the content-generation address,
// the key in the x-goog-api-key header (never in the address).
QCoro::Task<KeyTestResult> testGeminiKey(QString key);
// "Test Connection" of the Claude key: one short message through the AI command.
QCoro::Task<KeyTestResult> testClaudeKey(QString key);

class SettingsActions {
public:
    SettingsActions(store::StoreServices &services, SettingsPorts ports);
    ~SettingsActions();
    SettingsActions(const SettingsActions &) = delete;
    SettingsActions &operator=(const SettingsActions &) = delete;

    const SettingsPorts &ports() const { return ports_; }

    // After the theme was stored and applied: sends it to the account's other devices when signed in.
    void pushTheme(const QString &value);

    // The signed-in account's personal vault file (whatever scope is open).
    QString personalVaultPath() const;
    // Writes pending card edits to the vault first. Then copies the personal vault to dest, off the
    // GUI thread. Throws bc::Error with the reason.
    QCoro::Task<void> backUpTo(QString dest);
    // Checks the file and copies it beside the vault off the GUI thread; then closes every vault for
    // the rest of this run and puts the copy in place of the personal vault file. Throws bc::Error with
    // the reason; nothing is changed when the check or the copy fails.
    QCoro::Task<void> restoreFrom(QString backup);

    // The manual pull; done gets the time it ended (ms), only while this group lives.
    void pullNow(std::function<void(qint64 at)> done);

private:
    store::StoreServices &s_;
    SettingsPorts ports_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The text every vault call answers after a restore, until the program restarts.
inline const QString kRestartAfterRestore =
    QStringLiteral("A backup was restored. Quit and reopen Bramblecrest to load the restored data.");

} // namespace bc::settings
