// The copy pass of borrowing from another surgeon's card: the chosen sections of the source are
// written into the open card without silently overwriting what the card says. Fields both cards fill
// follow the user's choice per conflict; list items already on the card are skipped; a field that
// changed on another device since the copy began is left alone and offered again (the retry set).
// Before every write the pass checks that the open card (scope, workspace, procedure, surgeon) is the
// one it started on, and stops otherwise. The store, vault and file work come in through ports, so the
// pass runs the same in tests and in the program.
#pragma once

#include "catalogue/borrowRules.h"
#include "db/records.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace bc::catalogue {

inline const QString kBorrowCardLeft = QStringLiteral("The card was left while borrowing, so the rest was not copied.");

// The open card as the copy sees it.
struct BorrowCardIdentity {
    QString scope;
    std::optional<QString> workspaceId;
    std::optional<QString> procId;
    std::optional<QString> surgeonId;
    bool operator==(const BorrowCardIdentity &) const = default;
};

// ---- Media ---------------------------------------------------------------------------------------

// A document annotation to add to a copied row.
struct BorrowedAnnotation {
    qint64 mediaId = 0;
    QString type;
    std::optional<qint64> page;
    QJsonObject anchor;
    QString color;
    QString text;
};

// A copied row whose bytes still go to the cloud.
struct BorrowUpload {
    qint64 mediaId = 0;
    QString filePath;
    QString fileName;
    QString context;
};

struct BorrowMarkups {
    QList<QPair<qint64, QJsonObject>> layers; // new media id, its layer
    QList<qint64> documentAnnotations;        // ids of the annotations added
};

struct MediaCopyResult {
    int copied = 0;
    int failed = 0;
    int skipped = 0;
    QHash<qint64, qint64> idMap; // source id -> id on the open card
    QList<BorrowUpload> desktopUploads;
    BorrowMarkups markups;
};

struct BorrowMediaPorts {
    // The open card's media rows.
    std::function<QList<db::MediaItem>()> cardMedia;
    // A row's file as Base64 (its local copy, else the cloud copy); none when it cannot be read.
    std::function<QCoro::Task<std::optional<QString>>(db::MediaItem row)> readBase64;
    // Writes Base64 bytes to <app data>/<folder>/<name>; the absolute path, none on failure.
    std::function<QCoro::Task<std::optional<QString>>(QString base64, QString folder, QString name)> saveBase64;
    // Copies a row's file to <app data>/<folder>/<name>; the absolute path, none on failure.
    std::function<QCoro::Task<std::optional<QString>>(db::MediaItem row, QString folder, QString name)> copyFile;
    // Adds a row to the open card and answers its id; throws on failure.
    std::function<qint64(QString filePath, QString fileName, QString context)> addMedia;
    std::function<void(qint64 id, QJsonObject fields)> updateMediaMeta;
    std::function<std::optional<QJsonObject>(qint64 mediaId)> imageAnnotation;
    std::function<void(qint64 mediaId, QJsonObject layer)> saveImageAnnotation;
    std::function<QList<db::DocumentAnnotation>(qint64 mediaId)> documentAnnotations;
    std::function<qint64(BorrowedAnnotation annotation)> addAnnotation;
    std::function<bool()> signedIn;
    std::function<qint64()> nowMs;
    // Four characters of [0-9a-z].
    std::function<QString()> randomTag;
};

// "borrowed_<ms>_<tag>.<ext>": the source name's extension in lower case when it is 1-10 letters or
// digits, else "png".
QString borrowedFileName(const QString &sourceName, qint64 ms, const QString &tag);
// Video by media type or name.
bool isBorrowedVideo(const db::MediaItem &row);
// Four random characters of [0-9a-z].
QString randomBase36Tag();

// Copies the rows into the open card. check() throws when the open card was left; that error passes
// on (the rest of the copy is not made). Any other failure of a row counts it as failed.
QCoro::Task<MediaCopyResult> copyBorrowedMedia(BorrowMediaPorts ports, QList<db::MediaItem> rows,
                                               std::function<void()> check);

// ---- The pass ------------------------------------------------------------------------------------

struct BorrowPorts {
    std::function<BorrowCardIdentity()> identity;
    // The open card's surgeon-card fields (toJson of the row; empty when it has none).
    std::function<QJsonObject()> currentOverride;
    std::function<QList<db::ProcedureStep>()> currentSteps;
    std::function<QList<db::CardInstrument>()> currentInstruments;
    std::function<QList<db::Implant>()> currentImplants;
    // Each answers false when the card cannot be written now; throws on failure.
    std::function<bool(QString field, QJsonValue value)> saveOverrideField;
    std::function<bool(QList<db::ProcedureStep> next, QList<db::ProcedureStep> before, std::vector<int> sourceOf,
                       QString label)>
        commitSteps;
    std::function<bool(QString name)> addInstrument;
    std::function<bool(QJsonObject implant)> addImplant;
    // The media copy (copyBorrowedMedia in the program), given the check of the open card. Required
    // by the copy dialog, as is afterMedia.
    std::function<QCoro::Task<MediaCopyResult>(QList<db::MediaItem> rows, std::function<void()> check)> copyMedia;
    // After the pass: the uploads and pushes of what the media copy made, run in the background.
    std::function<void(MediaCopyResult result)> afterMedia;

    // The names of the required members left empty.
    QStringList missingRequired() const;
};

struct BorrowCounters {
    QStringList applied; // in order, possibly repeated
    int skipped = 0;
    int kept = 0;
    int refused = 0;
};

struct BorrowRequest {
    BorrowSource source;
    QStringList sections;
    QJsonObject baseline;               // the open card's fields when the copy was asked for
    QHash<QString, QString> choices;    // conflict key -> "replace", "both" or "keep"
    std::optional<QSet<QString>> retry; // a second pass over these keys only
    BorrowCounters counters;            // carried from the first pass
};

struct BorrowOutcome {
    BorrowCounters counters;
    bool stopped = false;
    QString error;
    QString mediaWarning;
    QSet<QString> retry; // keys changed on another device during the pass
};

QCoro::Task<BorrowOutcome> runBorrowPass(BorrowPorts ports, BorrowRequest request);

// ---- The done step -------------------------------------------------------------------------------

struct BorrowReport {
    QString title;
    bool success = false;
    QString imported; // "Imported: …", "Nothing new to copy." or "No sections were selected."
    QString alert;    // when the copy stopped
    QStringList notes; // alert and notes, in order
};
BorrowReport borrowReport(const BorrowOutcome &outcome);

} // namespace bc::catalogue
