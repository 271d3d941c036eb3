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

    // A passive checkpoint on a connection of the worker's own: it copies the frames no reader still
    // needs and takes no lock that the vault's readers or writers wait for. The worker writes nothing.
    void checkpoint(const QString &path)
    {
        try {
            const Connection conn = openConnection(path, OpenMode::ReadWrite); // never creates the file
            const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            // BUSY: another checkpoint is running; the next commit over the limit asks again.
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                throw SqlError(QString::fromUtf8(sqlite3_errmsg(conn.raw())), sqlite3_extended_errcode(conn.raw()));
        } catch (const std::exception &e) {
            log::warn("BrambleDB", QStringLiteral("WAL checkpoint of %1 failed: %2").arg(path, errorText(e)));
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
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
    conn.setWalCommitHook([&c, path, pages](int logPages) {
        if (logPages >= pages)
            c.request(path);
    });
}

void checkpointSoon(const Connection &conn)
{
    const QString path = conn.path();
    if (!path.isEmpty() && path != QLatin1String(":memory:") && !path.startsWith(QLatin1String("file::memory:")))
        checkpointer().request(path);
}

void waitForCheckpoints() { checkpointer().waitIdle(); }

int checkpointsRun() { return checkpointer().runs(); }

} // namespace bc::db
