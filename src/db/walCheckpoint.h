// Checkpoints of the vault files' write-ahead logs, off the GUI thread. A vault connection's own
// automatic checkpoint (which would copy the log back into the database file inside whichever commit
// crosses the limit, stalling that commit) is off; instead, once a commit leaves WAL_CHECKPOINT_PAGES
// pages in the log, one worker thread opens its own connection to the file and runs a passive
// checkpoint, which neither waits for nor blocks the vault's readers and writers. When it has copied the
// whole log, the worker also starts the log over with a small write of its own, so that the disk wait
// that comes with a fresh log falls on the worker too.
#pragma once

#include "db/sqlite.h"

namespace bc::db {

inline constexpr int WAL_CHECKPOINT_PAGES = 1000;

// Hands the connection's checkpoints to the worker. conn must be a file (not an in-memory vault).
void checkpointOffThread(const Connection &conn, int pages = WAL_CHECKPOINT_PAGES);
// Blocks until every checkpoint asked for so far has run (vault close and tests).
void waitForCheckpoints();
// Checkpoints run by the worker since the process started.
int checkpointsRun();

// While one lives for a file, the worker still copies that file's log into it (a passive checkpoint
// takes no lock a writer waits for) but makes no write of its own there, so a long run of writes
// (a pull) never waits for the worker's write lock. Waits for a write of the worker's that has already
// begun. When the last one for the file ends, the file is checkpointed once more.
class BulkWriteHold {
public:
    explicit BulkWriteHold(const Connection &conn);
    ~BulkWriteHold();
    BulkWriteHold(const BulkWriteHold &) = delete;
    BulkWriteHold &operator=(const BulkWriteHold &) = delete;

private:
    QString path_;
};
// Writes of the worker's own that a hold kept from being made (tests).
int checkpointWritesHeld();

} // namespace bc::db
