#include "db/walCheckpoint.h"

#include "core/log.h"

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

    // Called from a commit: queues the file unless it is already waiting or being checkpointed.
    void request(const QString &path)
    {
        {
            std::lock_guard lock(mutex_);
            if (stop_ || pending_.contains(path))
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
            lock.unlock();
            checkpoint(path);
            lock.lock();
            pending_.remove(path);
            ++runs_;
            idle_.notify_all();
        }
    }

    static void checkpoint(const QString &path)
    {
        try {
            const Connection conn = openConnection(path, OpenMode::ReadWrite); // never creates the file
            int logPages = 0;
            int copied = 0;
            const int rc =
                sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
            // BUSY: another checkpoint is running; the next commit over the limit asks again.
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                throw SqlError(QString::fromUtf8(sqlite3_errmsg(conn.raw())), sqlite3_extended_errcode(conn.raw()));
        } catch (const std::exception &e) {
            log::warn("BrambleDB", QStringLiteral("WAL checkpoint of %1 failed: %2").arg(path, errorToText(e)));
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<QString> queue_;
    QSet<QString> pending_;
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
    conn.setWalCommitHook([&c, path, pages](int logPages) {
        if (logPages >= pages)
            c.request(path);
    });
}

void waitForCheckpoints() { checkpointer().waitIdle(); }

int checkpointsRun() { return checkpointer().runs(); }

} // namespace bc::db
