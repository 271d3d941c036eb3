// Edge functions under /functions/v1: card-share, library-cards and notify-security-alert.
// Plain JSON POSTs with the caller's bearer token; errors are non-2xx with {error, message}.
#pragma once

#include "httpTypes.h"

#include <optional>

namespace bc::cloud {

class PgConn;

class EdgeFunctions {
public:
    EdgeFunctions(PgConn &db, const CloudConfig &cfg) : m_db(db), m_cfg(cfg) {}
    HttpReply handle(const Caller &caller, const HttpRequest &req, const QString &name);

private:
    HttpReply notifySecurityAlert(const Caller &caller, const QJsonObject &body);
    HttpReply cardShare(const Caller &caller, const QJsonObject &body);
    HttpReply libraryCards(const Caller &caller, const QJsonObject &body);
    std::optional<int> liveShareLinks(const Caller &caller);

    PgConn &m_db;
    const CloudConfig &m_cfg;
};

HttpReply functionError(int status, const QString &code, const QString &message);

// Checks a shared-card snapshot against its format and limits (keys, 200 items per list,
// 4000 characters per text, 65536 bytes in all); answers the reason it is refused, or empty.
QString shareBundleProblem(const QJsonObject &bundle);

} // namespace bc::cloud
