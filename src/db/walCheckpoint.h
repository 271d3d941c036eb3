// Checkpoints of the vault files' write-ahead logs, off the GUI thread. A vault connection's own
// automatic checkpoint (which would copy the log back into the database file inside whichever commit
// crosses the limit, stalling that commit) is off; instead, once a commit leaves WAL_CHECKPOINT_PAGES
// pages in the log, one worker thread opens its own connection to the file and runs a passive
// checkpoint, which neither waits for nor blocks the vault's readers and writers.
//
// The worker never writes to a vault itself. A write of its own would hold the file's write lock,
// which a commit on the GUI connection then waits for, and would make any transaction the GUI
// connection had begun reading before it fail at its first write, without waiting. Once the whole
// log has been copied, the vault's next commit starts the log over itself, which costs that commit
// one sync of the log's header: once per WAL_CHECKPOINT_PAGES pages written.
#pragma once

#include "db/sqlite.h"

namespace bc::db {

inline constexpr int WAL_CHECKPOINT_PAGES = 1000;

// Hands the connection's checkpoints to the worker. conn must be a file (not an in-memory vault).
void checkpointOffThread(const Connection &conn, int pages = WAL_CHECKPOINT_PAGES);
// Asks the worker for one checkpoint of the connection's file now (a file that was just rewritten, so
// that its old pages leave the database file soon).
void checkpointSoon(const Connection &conn);
// Blocks until every checkpoint asked for so far has run (vault close and tests).
void waitForCheckpoints();
// Checkpoints run by the worker since the process started.
int checkpointsRun();

} // namespace bc::db
