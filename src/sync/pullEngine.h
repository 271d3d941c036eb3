// The pull: brings the cloud tables of the active scope into the active vault, the whole family on a
// vault's first run and afterwards what changed since the last complete run (with a look-back, so a
// row stamped just before the last run but committed after it is still read). Rows this device still
// has to push are never overwritten; pulled clinical text is re-encrypted; local rows are deleted
// only after a complete read proves them gone; marks advance only after a run whose reads were all
// complete. The four card-list tables are read per card and merged row by row. A row whose parent
// was deleted in the cloud is removed there instead of stored, and a parent deleted takes its rows
// here with it. One pull at a time, plus one queued re-run. Local writes go in short transactions
// that return to the event loop.
#pragma once

#include "sync/cloudClient.h"
#include "sync/localWrites.h"

#include <QJsonArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <qcoro/qcorotask.h>

namespace bc::sync {

struct GroupResult;
struct PendingReads;

// The applying order (progress = done / 17).
const QStringList &pullSteps();

inline const QString kPullDiagKey = QStringLiteral("bramblecrest_pull_diag");
inline constexpr int kPullDiagMax = 30;
inline constexpr int kPullPageSize = 1000;
inline constexpr int kPullRowCap = 500000;
inline constexpr int kPullParallelReads = 6;
inline constexpr int kPullChunk = 50;
inline constexpr int kCardRetryLimit = 5;
inline constexpr int kCardMarksMax = 5000;

// Preference rows the pull may write to the device store (besides the per-account preferences and
// the synced settings); any other id is skipped with a log line.
const QStringList &pulledDevicePrefKeys();
// The per-account device preference keys (also with "_ws_<id>" appended).
bool isAccountScopedPrefKey(const QString &key);
// Text columns that hold rich text (HTML fragments), per personal table.
const QStringList &richTextColumns(const QString &personalTable);

struct PullResult {
    bool stopped = false;
    std::optional<QString> error;
    // Rows were written to the vault (true when the pull cannot tell).
    bool changed = true;
};

struct PullPorts {
    CloudClient *client = nullptr;                 // default: the shared client
    std::function<bool()> syncEnabled;             // default: the device's switch
    std::function<QString()> workspaceId;          // the active workspace, empty in the personal scope
    // Wired by the program once the store and the window exist (setSyncedSettingHook, setThemeHook),
    // and checked then (PullEngine::checkWired).
    // A synced setting came from the cloud (name, value): the store's field of it.
    std::function<void(const QString &name, const QString &value)> syncedSettingPulled;
    // A live theme preference came from the cloud.
    std::function<void(const QString &value)> setTheme;
    // Link rows came from the cloud: the links sync reads them.
    std::function<void()> linksChanged;
};

class PullEngine : public std::enable_shared_from_this<PullEngine> {
public:
    static std::shared_ptr<PullEngine> create(PullPorts ports = {});
    ~PullEngine();
    PullEngine(const PullEngine &) = delete;
    PullEngine &operator=(const PullEngine &) = delete;

    // Starts a pull, or joins the queued re-run; done is called once when it ends.
    void pullAll(const QString &accountId, std::function<void(PullResult)> done);
    // The same, awaitable.
    QCoro::Task<PullResult> pull(QString accountId);
    // A pull runs or is queued.
    bool isPullRunning() const { return running_; }
    // The running pull stops at its next check; the queued one is cancelled.
    void requestPullStop();
    // Removes the scope's watermark and the card-group marks: the next pull reads everything.
    void resetPullWatermark(const QString &accountId);

    void setSyncStatusCallback(std::function<void(const QString &status, std::optional<int> progress)> callback);
    // The store's test of whether a dedupe key still has unsaved local edits.
    void setPendingChangeTester(std::function<bool(const QString &dedupeKey)> tester);
    // Told what the user must know (procedures that could not be filed here).
    Unsubscribe onNotice(std::function<void(const QString &)> listener);
    // Tells the notice listeners.
    void tell(const QString &message);
    const PullPorts &ports() const { return ports_; }
    // The window's and the store's parts of the ports, filled once they exist.
    void setSyncedSettingHook(std::function<void(const QString &name, const QString &value)> hook) { ports_.syncedSettingPulled = std::move(hook); }
    void setThemeHook(std::function<void(const QString &value)> hook) { ports_.setTheme = std::move(hook); }
    // Stops the program unless the synced-setting and theme hooks and the pending-change tester are
    // wired: without them a pull would drop the other devices' settings and theme, or overwrite edits
    // not yet sent. The program calls it once it wired them.
    void checkWired() const;

    // The diagnostics ring, oldest first.
    static QJsonArray readPullDiag();

    struct Run;

private:
    explicit PullEngine(PullPorts ports);
    void start(QString accountId, std::vector<std::function<void(PullResult)>> waiters);
    QCoro::Task<void> runAndFinish(QString accountId, std::vector<std::function<void(PullResult)>> waiters);
    // One run, in steps: the checks and set-up, the reads started together, the steps applied in
    // order, and the marks of a complete run saved.
    QCoro::Task<PullResult> runOnce(QString accountId);
    bool syncAllowed() const;
    std::shared_ptr<Run> beginRun(const QString &accountId);
    QCoro::Task<std::vector<GroupResult>> applyInOrder(std::shared_ptr<Run> run, PendingReads &reads);
    QCoro::Task<void> finishRun(std::shared_ptr<Run> run, std::vector<GroupResult> applied);
    QCoro::Task<void> saveRunMarks(std::shared_ptr<Run> run, std::vector<GroupResult> applied);
    void status(const QString &s, std::optional<int> progress) const;

    PullPorts ports_;
    bool running_ = false;
    bool stopRequested_ = false;
    // Moved by Refresh; the run's device-store writes (made on a worker) check it under resetMutex_.
    std::atomic<int> resetGeneration_ = 0;
    std::mutex resetMutex_;
    struct Queued {
        QString accountId;
        std::vector<std::function<void(PullResult)>> waiters;
    };
    std::optional<Queued> queued_;
    std::function<void(const QString &, std::optional<int>)> statusCallback_;
    std::function<bool(const QString &)> pendingTester_;
    quint64 nextListener_ = 1;
    std::map<quint64, std::function<void(const QString &)>> noticeListeners_;
    friend struct Run;
};

} // namespace bc::sync
