// Table requests under /rest/v1 and remote procedures under /rest/v1/rpc: each runs in one
// transaction as the caller (role and claims set locally), so PostgreSQL's row rules decide.
#pragma once

#include "catalog.h"
#include "httpTypes.h"
#include "pgConn.h"
#include "restQuery.h"

namespace bc::cloud {

// Begins a transaction with the caller's role and claims; false when the database refused.
bool beginAsCaller(PgConn &db, const Caller &caller, PgError *err);
void finishTransaction(PgConn &db, bool commit);

// The PostgREST error body and status for a database error.
HttpReply restErrorReply(const RestError &e);
RestError restErrorFromPg(const PgError &e, const Caller &caller);

// Handles one request whose path follows /rest/v1/ (a table name or rpc/<fn>). A read answers
// at most maxRows rows, and no answer is larger than maxBytes: a larger one is refused with 400
// (0: no cap).
HttpReply handleRest(PgConn &db, const Catalog &catalog, const Caller &caller, const HttpRequest &req,
                     const QString &subPath, int maxRows = 0, qint64 maxBytes = 0);

} // namespace bc::cloud
