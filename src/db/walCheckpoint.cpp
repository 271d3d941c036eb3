#include "db/walCheckpoint.h"

#include "core/log.h"

#include <QHash>
#include <QSet>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sqlite3.h>
#include <thread>

namespace bc::db {

namespace {

class Checkpointer {
public:
    ~Checkpointer()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }

    // Called from a commit: queues the file unless it is already waiting; a file being checkpointed
    // is checkpointed once more afterwards, so the last commit is always covered.
    void request(const QString &path)
    {
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            if (path == running_) {
                again_ = true;
                return;
            }
            if (pending_.contains(path))
                return;
            pending_.insert(path);
            queue_.push_back(path);
            if (!worker_.joinable())
                worker_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

    void waitIdle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return pending_.isEmpty(); });
    }

    int runs() const
    {
        std::lock_guard lock(mutex_);
        return runs_;
    }

    void hold(const QString &path)
    {
        std::unique_lock lock(mutex_);
        ++holds_[path];
        writeDone_.wait(lock, [&] { return writing_ != path; });
    }

    void release(const QString &path)
    {
        {
            std::lock_guard lock(mutex_);
            auto it = holds_.find(path);
            if (it == holds_.end() || --it.value() > 0)
                return;
            holds_.erase(it);
            if (!files_.contains(path))
                return; // not a file whose checkpoints the worker runs
        }
        request(path);
    }

    void addFile(const QString &path)
    {
        std::lock_guard lock(mutex_);
        files_.insert(path);
    }

    int writesHeld() const
    {
        std::lock_guard lock(mutex_);
        return writesHeld_;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return; // stopping with nothing left to do
            const QString path = queue_.front();
            queue_.pop_front();
            running_ = path;
            again_ = false;
            lock.unlock();
            checkpoint(path);
            lock.lock();
            running_.clear();
            if (again_)
                queue_.push_back(path); // still pending
            else
                pending_.remove(path);
            ++runs_;
            idle_.notify_all();
        }
    }

    // The worker's own write to the file may start unless a hold keeps it from the file.
    bool beginOwnWrite(const QString &path)
    {
        std::lock_guard lock(mutex_);
        if (holds_.contains(path)) {
            ++writesHeld_;
            return false;
        }
        writing_ = path;
        return true;
    }

    void endOwnWrite()
    {
        {
            std::lock_guard lock(mutex_);
            writing_.clear();
        }
        writeDone_.notify_all();
    }

    void checkpoint(const QString &path)
    {
        try {
            const Connection conn = openConnection(path, OpenMode::ReadWrite); // never creates the file
            sqlite3_wal_autocheckpoint(conn.raw(), 0);
            int logPages = 0;
            int copied = 0;
            const int rc =
                sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
            // BUSY: another checkpoint is running; the next commit over the limit asks again.
            if (rc == SQLITE_BUSY)
                return;
            if (rc != SQLITE_OK)
                throw SqlError(QString::fromUtf8(sqlite3_errmsg(conn.raw())), sqlite3_extended_errcode(conn.raw()));
            // With the whole log copied, the next write starts the log over, which writes the log's header
            // and waits for the disk to take it. While the vault is quiet (nothing committed since the
            // copy), one small write of ours does that here instead of in the vault's next commit.
            int logNow = -1;
            int copiedNow = -1;
            const bool quiet = logPages > 0 && copied == logPages
                               && sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logNow,
                                                            &copiedNow) == SQLITE_OK
                               && logNow == logPages;
            if (quiet && beginOwnWrite(path)) {
                struct Ended {
                    Checkpointer *c;
                    ~Ended() { c->endOwnWrite(); }
                } ended{this};
                try {
                    const qint64 version = conn.scalar(QStringLiteral("PRAGMA user_version")).toLongLong();
                    conn.execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
                } catch (const SqlError &e) {
                    if (e.primaryCode() != SQLITE_BUSY) // busy: the vault began writing; it starts the log over
                        throw;
                }
            }
        } catch (const std::exception &e) {
            log::warn("BrambleDB", QStringLiteral("WAL checkpoint of %1 failed: %2").arg(path, errorText(e)));
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::condition_variable writeDone_;
    QHash<QString, int> holds_; // files with a bulk writer, and how many
    QSet<QString> files_;       // files whose checkpoints the worker runs
    QString writing_;           // the file the worker is writing to
    int writesHeld_ = 0;
    std::deque<QString> queue_;
    QSet<QString> pending_; // queued or running
    QString running_;
    bool again_ = false; // asked for again while running
    int runs_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

Checkpointer &checkpointer()
{
    static Checkpointer c;
    return c;
}

} // namespace

void checkpointOffThread(const Connection &conn, int pages)
{
    Checkpointer &c = checkpointer(); // exists before the first commit can reach it
    const QString path = conn.path();
    c.addFile(path);
    conn.setWalCommitHook([&c, path, pages](int logPages) {
        if (logPages >= pages)
            c.request(path);
    });
}

void waitForCheckpoints() { checkpointer().waitIdle(); }

int checkpointsRun() { return checkpointer().runs(); }

BulkWriteHold::BulkWriteHold(const Connection &conn) : path_(conn.path()) { checkpointer().hold(path_); }

BulkWriteHold::~BulkWriteHold() { checkpointer().release(path_); }

int checkpointWritesHeld() { return checkpointer().writesHeld(); }

} // namespace bc::db
