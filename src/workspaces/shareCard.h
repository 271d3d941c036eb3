// The one-card snapshot a share link carries (ShareBundle): only the shareable parts of one
// surgeon's card, its checks for emptiness, locked text and size, the patient-data scan that warns
// before sharing, and the error texts of the card-share function.
#pragma once

#include "formats/bundle.h"

#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <optional>

namespace bc::workspaces {

// ---- Errors of the card-share function ----------------------------------------------------------------

struct ShareError {
    QString code;
    QString message;
    std::optional<int> status;
};

// The default message of a code (none for a code of the backend's own).
std::optional<QString> shareMessage(const QString &code);

// The error of an answer: the status (none: the call could not be made, or a successful answer
// whose body carries "error") and the body when it could be read as JSON.
ShareError shareErrorFor(std::optional<int> status, const std::optional<QJsonObject> &body);

// ---- The snapshot -------------------------------------------------------------------------------------

inline constexpr int kShareMaxItemsLimit = formats::kShareMaxItems;
inline constexpr int kShareMaxTextLimit = formats::kShareMaxText;
inline constexpr int kShareMaxBytesLimit = formats::kShareMaxBytes;

// A value as snapshot text: a text stays, a number becomes its text, anything else is empty.
QString shareText(const QJsonValue &value);
// Blank: empty once turned into plain text and trimmed.
bool shareBlank(const QJsonValue &value);
// 1 for true, the number 1, "1" and "true"; else 0.
int shareFlag(const QJsonValue &value);

// Only the shareable keys of a card row, each only when not blank.
QJsonObject shareableOverride(const QJsonObject &row);

// The ShareBundle of the procedure's first card (a procedure built by the template engine), with the
// procedure's CPT codes.
formats::Json buildShareSnapshot(const formats::BundleProcedure &procedure, const QJsonArray &cptCodes);

struct ShareCounts {
    int steps = 0;
    int instruments = 0;
    int implants = 0;
    int pearls = 0;
    bool operator==(const ShareCounts &) const = default;
};
ShareCounts shareCounts(const formats::Json &snapshot);

struct TabText {
    QString tab;
    QString text;
};
// Every non-empty text of the card with its tab, in the tabs' order.
QList<TabText> shareTabTexts(const formats::Json &snapshot);

struct ShareFinding {
    QString code;
    QString message;
    bool operator==(const ShareFinding &) const = default;
};
// The first finding in the fixed order, or none. isLibrarySurgeon names the built-in surgeons.
std::optional<ShareFinding> validateShareSnapshot(const formats::Json &snapshot,
                                                  const std::function<bool(const QString &)> &isLibrarySurgeon = {});

struct PatientDataFlag {
    QString tab;
    QStringList kinds; // "MRN", "DOB", "date"
    bool operator==(const PatientDataFlag &) const = default;
};
QList<PatientDataFlag> scanForPatientData(const formats::Json &snapshot);
// "Check before you share: <tab> (<kinds>), …. Take out anything about a patient."; empty for none.
QString patientDataWarning(const QList<PatientDataFlag> &flags);

// Whether the open card would not be empty once only its shareable parts are kept.
bool cardHasShareableContent(const QJsonObject &override_, const QJsonArray &steps, const QJsonArray &instruments,
                             const QJsonArray &implants);

// "Jan 5, 2027" (US English); empty for an unreadable time.
QString formatShareDate(const QString &iso);

} // namespace bc::workspaces

namespace bc::workspaces {

// ---- Saving a received card ---------------------------------------------------------------------------

// The option value "save under a new attending named as in the card".
inline const QString NEW_ATTENDING = QStringLiteral("__new__");

// My card row merged with their shareable one: way "new" or "replace" takes theirs where it has
// something; "add" appends their setup and draping below mine, fills my blanks, appends new pearls
// and CPT codes and joins differing post-op boxes. My other fields stay.
QJsonObject mergeSharedOverride(const QJsonObject &mine, const QJsonObject &theirs, const QString &way);
// Way "add": their steps not already among mine, after mine (empty when none is new); any other way:
// theirs. Renumbered from 1.
QJsonArray mergeSharedSteps(const QJsonArray &mine, const QJsonArray &theirs, const QString &way);

// ---- A share link handed to this device --------------------------------------------------------------

inline const QString kPendingShareKey = QStringLiteral("brcr_pending_share");
inline constexpr qint64 kPendingShareMaxAgeMs = 86400000;

struct PendingShareFound {
    QString token;
    QString source; // "stash" or "account"
    bool operator==(const PendingShareFound &) const = default;
};

struct PendingSharePorts {
    std::function<std::optional<QString>(const QString &key)> readLocal; // may throw: counts as absent
    std::function<void(const QString &key)> removeLocal;                  // failures ignored
    qint64 nowMs = 0;
    QString userId;
    QString accountPendingShare;   // the account metadata's pending_share
    QString accountCreatedAt;      // ISO
};
// The stash while valid (a stale or malformed one is removed), else the account route.
std::optional<PendingShareFound> readPendingShare(const PendingSharePorts &ports);

// The token of "bramblecrest://share?token=<32 lower-case hex>"; none (logged) for anything else.
std::optional<QString> shareTokenFromLink(const QString &url);

} // namespace bc::workspaces
