// The cloud function "card-share": whether this account may share, making, listing and stopping
// links, and fetching a shared card to save. Every failure is thrown as a bc::Error whose code and
// message are those of shareErrorFor and whose status is the answer's (0 when none).
#pragma once

#include "formats/json.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::sync {
class CloudClient;
}

namespace bc::workspaces {

struct ShareStatusAnswer {
    bool enabled = false;
    bool canCreate = false;
    bool paused = false;
};

struct ShareLink {
    QString id;
    QString slug;
    QString token;
    QString link; // "<product web origin>/c#<token>"
    QString procedureName;
    QString surgeonName;
    std::optional<QString> expiresAt;
};

struct ShareLinkEntry {
    QString id;
    QString procedureName;
    QString surgeonName;
    std::optional<QString> createdAt;
    std::optional<QString> expiresAt;
    std::optional<QString> revokedAt;
    QString status; // "live", "stopped" or "expired"
    qint64 views = 0;
    qint64 saves = 0;
};

struct StoppedLink {
    QString id;
    QString status;
    std::optional<QString> revokedAt;
};

struct SharedCard {
    formats::Json bundle;
    QString procedureName;
    QString surgeonName;
    std::optional<QString> expiresAt;
};

struct SavedAnswer {
    bool recorded = false;
    bool newAccount = false;
};

// True for 32 lower-case hexadecimal characters.
bool isShareToken(const QString &token);

class CardShareClient {
public:
    explicit CardShareClient(sync::CloudClient &client) : client_(client) {}

    QCoro::Task<ShareStatusAnswer> status();
    QCoro::Task<ShareLink> create(formats::Json bundle);
    QCoro::Task<QList<ShareLinkEntry>> list();
    QCoro::Task<StoppedLink> revoke(QString id);
    QCoro::Task<SharedCard> save(QString token);
    QCoro::Task<SavedAnswer> saved(QString token);

    // One call: the answer's JSON, or the mapped failure thrown.
    QCoro::Task<QJsonObject> call(QJsonObject body);

private:
    sync::CloudClient &client_;
};

} // namespace bc::workspaces
