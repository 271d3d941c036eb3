// Applying what the pull read, step by step, to the active vault.
#include "sync/pullRun.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "db/settingsRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "text/sanitizeHtml.h"
#include "store/devicePrefs.h"

#include <QJsonDocument>
#include <qcoro/qcorotimer.h>
#include <algorithm>

namespace bc::sync {

namespace {

using Run = PullEngine::Run;

void warn(const QString &m) { log::warn(kPullTag, m); }

QString str(const QJsonObject &row, const char *column) { return jsonText(row.value(QLatin1String(column))); }

QVariant textOr(const QJsonObject &row, const char *column, const QString &fallback)
{
    const QJsonValue v = row.value(QLatin1String(column));
    if (v.isNull() || v.isUndefined())
        return fallback;
    return jsonText(v);
}

QVariant textOrNull(const QJsonObject &row, const char *column)
{
    const QJsonValue v = row.value(QLatin1String(column));
    if (v.isNull() || v.isUndefined())
        return QVariant();
    return jsonText(v);
}

qint64 intOr(const QJsonObject &row, const char *column, qint64 fallback)
{
    const QJsonValue v = row.value(QLatin1String(column));
    if (v.isDouble())
        return qint64(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    return ok ? n : fallback;
}

int flagOf(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isDouble())
        return v.toDouble() != 0 ? 1 : 0;
    const QString s = v.toString();
    return !s.isEmpty() && s != QLatin1String("0") && s != QLatin1String("false") ? 1 : 0;
}

bool isWholeNumber(const QString &s)
{
    if (s.isEmpty())
        return false;
    bool ok = false;
    s.toLongLong(&ok);
    return ok && !s.startsWith(u'+') && !s.contains(u' ');
}

// Rich text is sanitised before it is stored for display.
QVariant sanitised(Run &run, const QString &table, const QString &column, const QString &id, const QVariant &value)
{
    if (!richTextColumns(table).contains(column) || value.isNull())
        return value;
    const QString text = value.toString();
    if (!text.contains(u'<'))
        return value;
    const QString safe = shell::sanitizeHtml(text);
    if (safe != text)
        run.noteOnce(QStringLiteral("%1: sanitised HTML in %2 of %3").arg(table, column, id));
    return safe;
}

// The values to store for the listed columns of a pulled row: rich text sanitised, clinical text
// encrypted, and a decrypt placeholder replaced by the local row's stored value.
QHash<QString, QVariant> storedValues(Run &run, const QString &table, const QString &id, const QHash<QString, QVariant> &pulled,
                                      const QStringList &encrypted, const std::optional<db::Row> &local)
{
    QHash<QString, QVariant> out;
    QStringList placeholders;
    bool encrypting = true;
    for (auto it = pulled.begin(); it != pulled.end(); ++it) {
        QVariant v = sanitised(run, table, it.key(), id, it.value());
        if (encrypted.contains(it.key()) && !v.isNull()) {
            if (db::isVaultPlaceholder(v)) {
                placeholders << it.key();
                if (local && local->contains(it.key()))
                    v = local->value(it.key());
            } else if (encrypting) {
                try {
                    v = db::encryptValue(v);
                } catch (const std::exception &e) {
                    warn(QStringLiteral("skipped re-encrypting a pulled row: ") + errorText(e));
                    encrypting = false;
                }
            }
        }
        out.insert(it.key(), v);
    }
    if (!placeholders.isEmpty()) {
        placeholders.sort();
        warn(QStringLiteral("cloud row has a decrypt placeholder in [%1] — %2")
                 .arg(placeholders.join(QStringLiteral(", ")),
                      local ? QStringLiteral("kept the local copy instead of overwriting it") : QStringLiteral("no local row to fall back on")));
    }
    return out;
}

std::optional<db::Row> firstRow(const db::Rows &rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

// An upsert of one row keyed by keyColumns.
QString upsertSql(const QString &table, const QStringList &columns, const QStringList &keyColumns, const QString &extraSet = {})
{
    QStringList marks, sets;
    for (const QString &c : columns) {
        marks << QStringLiteral("?");
        if (!keyColumns.contains(c))
            sets << QStringLiteral("%1 = excluded.%1").arg(c);
    }
    if (!extraSet.isEmpty())
        sets << extraSet;
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT(%4) DO UPDATE SET %5")
        .arg(table, columns.join(u','), marks.join(u','), keyColumns.join(u','), sets.join(u','));
}

QVariantList valuesOf(const QStringList &columns, const QHash<QString, QVariant> &values)
{
    QVariantList out;
    for (const QString &c : columns)
        out << values.value(c);
    return out;
}

// ---- Plain steps ----------------------------------------------------------------------------------

QCoro::Task<void> applySpecialtiesAndProcedures(std::shared_ptr<Run> run, QString step, QJsonArray rows, QSet<QString> *deletedSpecialties)
{
    if (step == QLatin1String("subspecialties")) {
        for (const QJsonValue &v : rows) {
            const QJsonObject r = v.toObject();
            if (isDeletedRow(r)) {
                deletedSpecialties->insert(str(r, "id"));
                continue;
            }
            run->write(upsertSql(QStringLiteral("subspecialties"), {"id", "name", "sort_order"}, {"id"}),
                       {str(r, "id"), str(r, "name"), intOr(r, "sort_order", 0)});
            QCoro::Task<void> b = run->breathe();
            co_await b;
        }
        co_return;
    }
    QStringList heldBack;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        if (isDeletedRow(r)) {
            run->write(QStringLiteral("DELETE FROM procedures WHERE id = ?"), {id});
        } else {
            const QString sub = str(r, "subspecialty_id");
            if (run->read(QStringLiteral("SELECT 1 FROM subspecialties WHERE id = ?"), {sub}).isEmpty()) {
                heldBack << QStringLiteral("\"%1\" (needs subspecialty %2)").arg(str(r, "name"), sub);
            } else {
                const QJsonValue cpt = r.value(QStringLiteral("cpt_codes"));
                run->write(upsertSql(QStringLiteral("procedures"), {"id", "subspecialty_id", "name", "cpt_codes", "sort_order", "body_part"}, {"id"},
                                     QStringLiteral("updated_at = datetime('now')")),
                           {id, sub, str(r, "name"), cpt.isNull() || cpt.isUndefined() ? QStringLiteral("[]") : jsonText(cpt),
                            intOr(r, "sort_order", 0), textOrNull(r, "body_part")});
            }
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    if (!heldBack.isEmpty()) {
        const QString message = QStringLiteral("%1 cloud procedure(s) could NOT be filed on this device — their parent specialty "
                                               "is missing locally and they will not appear anywhere: %2. Fix: on the device "
                                               "that owns them, rename the specialty (any edit re-pushes it).")
                                    .arg(heldBack.size())
                                    .arg(heldBack.join(QStringLiteral("; ")));
        log::error(kPullTag, message);
        // Read again by the next pull (the watermark stays), and the user is told.
        run->holdWatermark = true;
        run->engine->tell(QStringLiteral("%1 procedure(s) from the cloud could not be shown on this device yet: their "
                                         "specialty is missing here. The next sync tries again.")
                              .arg(heldBack.size()));
    }
    for (const QString &spec : *deletedSpecialties) {
        const qint64 n = run->read(QStringLiteral("SELECT COUNT(*) AS n FROM procedures WHERE subspecialty_id = ?"), {spec})
                             .value(0)
                             .value(QStringLiteral("n"))
                             .toLongLong();
        if (n > 0) {
            warn(QStringLiteral("subspecialty %1 is deleted in the cloud but still holds %2 live procedure(s) there — keeping it "
                                "locally rather than cascade-deleting them.")
                     .arg(spec)
                     .arg(n));
            continue;
        }
        run->write(QStringLiteral("DELETE FROM subspecialties WHERE id = ?"), {spec});
    }
}

const QStringList kSharedColumns{"overview", "indications", "contraindications", "anatomy", "general_notes",
                                 "evidence", "evidence_notes", "video_links"};

QCoro::Task<void> applyShared(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        const QString key = QStringLiteral("procedure_shared:push:") + id;
        if (run->isPendingKey(key))
            continue;
        if (isDeletedRow(r)) {
            run->write(QStringLiteral("DELETE FROM procedure_shared WHERE procedure_id = ?"), {id});
        } else {
            QHash<QString, QVariant> pulled;
            for (const QString &c : kSharedColumns) {
                const bool list = c == QLatin1String("evidence") || c == QLatin1String("video_links");
                pulled.insert(c, textOr(r, c.toLatin1().constData(), list ? QStringLiteral("[]") : QString()));
            }
            const auto local = firstRow(run->read(QStringLiteral("SELECT * FROM procedure_shared WHERE procedure_id = ?"), {id}));
            const auto values = storedValues(*run, QStringLiteral("sync_procedure_shared"), id, pulled, db::SHARED_ENC_FIELDS, local);
            if (!run->isPendingKey(key)) {
                QStringList cols{"procedure_id"};
                cols << kSharedColumns;
                QVariantList params{id};
                params << valuesOf(kSharedColumns, values);
                run->write(upsertSql(QStringLiteral("procedure_shared"), cols, {"procedure_id"}, QStringLiteral("updated_at = datetime('now')")),
                           params);
            }
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

QCoro::Task<void> applySurgeons(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        if (isDeletedRow(r))
            run->write(QStringLiteral("DELETE FROM surgeons WHERE id = ?"), {str(r, "id")});
        else
            run->write(upsertSql(QStringLiteral("surgeons"), {"id", "name", "role", "primary_specialty_id"}, {"id"}),
                       {str(r, "id"), str(r, "name"), textOr(r, "role", QStringLiteral("surgeon")), textOrNull(r, "primary_specialty_id")});
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

QCoro::Task<void> applyLinks(std::shared_ptr<Run> run, PagedResult result)
{
    if (!result.complete)
        co_return;
    QSet<QString> surgeons;
    for (const QJsonValue &v : result.rows)
        if (!isDeletedRow(v.toObject()))
            surgeons.insert(str(v.toObject(), "surgeon_id"));
    for (const QString &s : surgeons)
        run->write(QStringLiteral("DELETE FROM surgeon_subspecialties WHERE surgeon_id = ?"), {s});
    for (const QJsonValue &v : result.rows) {
        const QJsonObject r = v.toObject();
        if (isDeletedRow(r))
            continue;
        run->write(QStringLiteral("INSERT OR IGNORE INTO surgeon_subspecialties (surgeon_id, subspecialty_id) VALUES (?, ?)"),
                   {str(r, "surgeon_id"), str(r, "subspecialty_id")});
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

QCoro::Task<void> applyCustomSections(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        if (isDeletedRow(r)) {
            run->write(QStringLiteral("DELETE FROM custom_sections WHERE id = ?"), {id});
        } else {
            const QVariant notes = sanitised(*run, QStringLiteral("sync_custom_sections"), QStringLiteral("notes"), id,
                                             textOr(r, "notes", QString()));
            run->write(upsertSql(QStringLiteral("custom_sections"), {"id", "name", "sort_order", "section_type", "evidence", "video_links", "notes"}, {"id"}),
                       {id, str(r, "name"), intOr(r, "sort_order", 0), textOr(r, "section_type", QStringLiteral("evidence")),
                        textOr(r, "evidence", QStringLiteral("[]")), textOr(r, "video_links", QStringLiteral("[]")), notes});
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

QCoro::Task<void> applyNoteSections(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        if (isDeletedRow(r))
            run->write(QStringLiteral("DELETE FROM note_sections WHERE id = ?"), {str(r, "id")});
        else
            run->write(upsertSql(QStringLiteral("note_sections"), {"id", "name", "sort_order"}, {"id"}),
                       {str(r, "id"), textOr(r, "name", QStringLiteral("New Section")), intOr(r, "sort_order", 0)});
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

QJsonArray parseArray(const QVariant &v)
{
    const QJsonDocument d = QJsonDocument::fromJson(v.toString().toUtf8());
    return d.isArray() ? d.array() : QJsonArray();
}

QCoro::Task<void> applyNotePages(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        if (isDeletedRow(r)) {
            run->write(QStringLiteral("DELETE FROM note_pages WHERE id = ?"), {id});
        } else {
            const auto local = firstRow(run->read(QStringLiteral("SELECT content, attachments FROM note_pages WHERE id = ?"), {id}));
            const auto values = storedValues(*run, QStringLiteral("sync_note_pages"), id,
                                             {{QStringLiteral("content"), textOr(r, "content", QStringLiteral("{}"))}},
                                             db::NOTE_PAGE_ENC_FIELDS, local);
            // Files only on this device stay; then the cloud's, one per id (a later entry replaces an earlier one).
            QList<QJsonObject> merged;
            if (local)
                for (const QJsonValue &a : parseArray(local->value(QStringLiteral("attachments"))))
                    if (a.isObject() && a.toObject().value(QStringLiteral("storagePath")).toString().isEmpty())
                        merged << a.toObject();
            const QJsonValue cloudAtt = r.value(QStringLiteral("attachments"));
            const QJsonArray cloudList = cloudAtt.isArray() ? cloudAtt.toArray() : parseArray(jsonText(cloudAtt));
            for (const QJsonValue &a : cloudList)
                if (a.isObject())
                    merged << a.toObject();
            QJsonArray unique;
            QHash<QString, int> at;
            for (const QJsonObject &a : merged) {
                const QString aid = jsonText(a.value(QStringLiteral("id")));
                if (!aid.isEmpty() && at.contains(aid)) {
                    unique[at.value(aid)] = a;
                    continue;
                }
                if (!aid.isEmpty())
                    at.insert(aid, int(unique.size()));
                unique.append(a);
            }
            run->write(upsertSql(QStringLiteral("note_pages"), {"id", "section_id", "title", "content", "sort_order", "attachments"}, {"id"},
                                 QStringLiteral("updated_at = datetime('now')")),
                       {id, str(r, "section_id"), textOr(r, "title", QStringLiteral("Untitled")), values.value(QStringLiteral("content")),
                        intOr(r, "sort_order", 0), QString::fromUtf8(QJsonDocument(unique).toJson(QJsonDocument::Compact))});
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

// The local media row a cloud id addresses: a whole number is the local id, anything else the cloud_id.
std::optional<qint64> localMediaId(Run &run, const QString &cloudId)
{
    const db::Rows rows = isWholeNumber(cloudId) ? run.read(QStringLiteral("SELECT id FROM media WHERE id = ?"), {cloudId.toLongLong()})
                                                 : run.read(QStringLiteral("SELECT id FROM media WHERE cloud_id = ?"), {cloudId});
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().value(QStringLiteral("id")).toLongLong();
}

QCoro::Task<void> applyMedia(std::shared_ptr<Run> run, QJsonArray rows, bool checkPending)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        const bool deleted = isDeletedRow(r);
        if (str(r, "context") == QLatin1String("surgeon_photo")) {
            const QString surgeon = str(r, "surgeon_id");
            if (!deleted && !surgeon.isEmpty())
                run->write(QStringLiteral("UPDATE surgeons SET photo_storage_path = ? WHERE id = ?"), {textOr(r, "storage_path", QString()), surgeon});
            continue;
        }
        const std::optional<qint64> local = localMediaId(*run, id);
        if (checkPending && local && run->isPendingKey(QStringLiteral("media:push:%1").arg(*local)))
            continue;
        if (deleted) {
            if (local)
                run->write(QStringLiteral("DELETE FROM media WHERE id = ?"), {*local});
            continue;
        }
        auto nullIfEmpty = [&](const char *c) {
            const QString s = str(r, c);
            return s.isEmpty() ? QVariant() : QVariant(s);
        };
        const QVariantList values{nullIfEmpty("procedure_id"), nullIfEmpty("custom_section_id"), nullIfEmpty("surgeon_id"),
                                  textOrNull(r, "storage_path"), textOr(r, "file_name", QString()), textOrNull(r, "context"),
                                  textOr(r, "media_type", QStringLiteral("image")), intOr(r, "sort_order", 0),
                                  textOr(r, "display_size", QStringLiteral("120"))};
        if (local) {
            QVariantList params = values;
            params << *local;
            run->write(QStringLiteral("UPDATE media SET procedure_id = ?, custom_section_id = ?, surgeon_id = ?, storage_path = ?, "
                                      "file_name = ?, context = ?, media_type = ?, sort_order = ?, display_size = ? WHERE id = ?"),
                       params);
        } else if (isWholeNumber(id)) {
            QVariantList params{id.toLongLong()};
            params << values;
            run->write(QStringLiteral("INSERT INTO media (id, procedure_id, custom_section_id, surgeon_id, storage_path, file_name, "
                                      "context, media_type, sort_order, display_size, file_path, created_at) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', datetime('now'))"),
                       params);
        } else {
            QVariantList params = values;
            params << id;
            run->write(QStringLiteral("INSERT INTO media (procedure_id, custom_section_id, surgeon_id, storage_path, file_name, "
                                      "context, media_type, sort_order, display_size, cloud_id, file_path, created_at) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', datetime('now'))"),
                       params);
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

QCoro::Task<void> applyImageAnnotations(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString media = str(r, "media_id");
        if (!isWholeNumber(media))
            continue;
        if (isDeletedRow(r))
            run->write(QStringLiteral("DELETE FROM image_annotations WHERE media_id = ?"), {media.toLongLong()});
        else
            run->write(upsertSql(QStringLiteral("image_annotations"), {"media_id", "layer_data"}, {"media_id"},
                                 QStringLiteral("updated_at = datetime('now')")),
                       {media.toLongLong(), textOr(r, "layer_data", QStringLiteral("{}"))});
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

QCoro::Task<void> applyDocumentAnnotations(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        const std::optional<qint64> media = localMediaId(*run, str(r, "media_id"));
        if (!media)
            continue;
        const db::Rows existing = isWholeNumber(id) ? run->read(QStringLiteral("SELECT id FROM document_annotations WHERE id = ?"), {id.toLongLong()})
                                                    : run->read(QStringLiteral("SELECT id FROM document_annotations WHERE cloud_id = ?"), {id});
        const std::optional<qint64> local = existing.isEmpty() ? std::nullopt
                                                               : std::optional<qint64>(existing.first().value(QStringLiteral("id")).toLongLong());
        if (isDeletedRow(r)) {
            if (local)
                run->write(QStringLiteral("DELETE FROM document_annotations WHERE id = ?"), {*local});
            continue;
        }
        const QJsonValue page = r.value(QStringLiteral("page"));
        const QVariantList values{*media, textOr(r, "type", QStringLiteral("highlight")), page.isDouble() ? QVariant(qint64(page.toDouble())) : QVariant(),
                                  textOr(r, "anchor", QStringLiteral("{}")), textOr(r, "color", QStringLiteral("#fde047")), textOrNull(r, "text")};
        if (local) {
            QVariantList params = values;
            params << *local;
            run->write(QStringLiteral("UPDATE document_annotations SET media_id = ?, type = ?, page = ?, anchor = ?, color = ?, text = ? WHERE id = ?"), params);
        } else if (isWholeNumber(id)) {
            QVariantList params{id.toLongLong()};
            params << values;
            run->write(QStringLiteral("INSERT INTO document_annotations (id, media_id, type, page, anchor, color, text, created_at) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?, datetime('now'))"),
                       params);
        } else {
            QVariantList params = values;
            params << id;
            run->write(QStringLiteral("INSERT INTO document_annotations (media_id, type, page, anchor, color, text, cloud_id, created_at) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?, datetime('now'))"),
                       params);
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

const QStringList kSyncedSettingNames{"anthropic_api_key", "gemini_api_key", "oe_email"};

void applyPreferences(Run &run, const QJsonArray &rows)
{
    bool links = false;
    const PullPorts &ports = run.engine->ports();
    std::optional<QString> owner;
    try {
        owner = localStorage().getItem(QStringLiteral("bramblecrest_user_prefs_owner"));
    } catch (...) {
    }
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        const bool deleted = isDeletedRow(r);
        const QString value = str(r, "value");
        if (id.startsWith(QLatin1String("bramble_link:")) || id.startsWith(QLatin1String("bramble_link_hidden:"))) {
            links = true;
            continue;
        }
        try {
            if (isAccountScopedPrefKey(id)) {
                if (owner != run.accountId)
                    continue;
                if (deleted)
                    localStorage().removeItem(id);
                else
                    localStorage().setItem(id, value);
            } else if (id.startsWith(QLatin1String("bramblecrest_setting_")) &&
                       kSyncedSettingNames.contains(id.mid(int(qstrlen("bramblecrest_setting_"))))) {
                const QString name = id.mid(int(qstrlen("bramblecrest_setting_")));
                const QString stored = deleted ? QString() : value;
                try {
                    db::setSetting(name, stored);
                    if (ports.syncedSettingPulled)
                        ports.syncedSettingPulled(name, stored);
                } catch (const std::exception &e) {
                    log::warn("Bramblecrest", QStringLiteral("Could not apply synced setting %1: %2").arg(name, errorText(e)));
                }
            } else if (pulledDevicePrefKeys().contains(id)) {
                if (deleted) {
                    localStorage().removeItem(id);
                } else {
                    localStorage().setItem(id, value);
                    if (id == QLatin1String("bramblecrest_theme") && ports.setTheme)
                        ports.setTheme(value);
                }
            } else {
                // Only known preferences reach the device store (never, say, the vault's salt).
                run.noteOnce(QStringLiteral("app_preferences: skipped unknown preference %1").arg(id.left(80)));
            }
        } catch (const std::exception &e) {
            run.logWriteError(errorText(e));
        }
    }
    if (links && ports.linksChanged)
        ports.linksChanged();
}

QCoro::Task<void> applyOrSessions(std::shared_ptr<Run> run, QJsonArray rows)
{
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        if (!isWholeNumber(id)) {
            run->noteOnce(QStringLiteral("or_sessions: skipped a row whose id is not a whole number"));
            continue;
        }
        if (isDeletedRow(r))
            run->write(QStringLiteral("DELETE FROM or_sessions WHERE id = ?"), {id.toLongLong()});
        else
            run->write(upsertSql(QStringLiteral("or_sessions"), {"id", "procedure_id", "surgeon_id", "started_at", "completed_at", "steps_done", "notes"}, {"id"}),
                       {id.toLongLong(), str(r, "procedure_id"), str(r, "surgeon_id"), textOrNull(r, "started_at"), textOrNull(r, "completed_at"),
                        textOr(r, "steps_done", QStringLiteral("[]")), textOrNull(r, "notes")});
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

// ---- Card groups ----------------------------------------------------------------------------------

// The rows by card, cards in the order of their first row; a table's tens of thousands of rows are
// grouped a thousand per event-loop turn.
QCoro::Task<QHash<QString, QList<QJsonObject>>> byCard(QJsonArray rows, QStringList *order)
{
    QHash<QString, QList<QJsonObject>> out;
    int seen = 0;
    for (const QJsonValue &v : rows) {
        if (++seen % 1000 == 0) {
            QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielded;
        }
        const QJsonObject r = v.toObject();
        const QString card = cardOf(str(r, "procedure_id"), str(r, "surgeon_id"));
        if (!out.contains(card))
            *order << card;
        out[card] << r;
    }
    co_return out;
}

QPair<QString, QString> splitCard(const QString &card)
{
    const int at = card.indexOf(QLatin1String("__"));
    return {card.left(at), card.mid(at + 2)};
}

// Deletes the local rows of the emptied cards that are not pending.
void deleteEmptied(Run &run, GroupResult *g, const QString &entity, const QString &localTable)
{
    for (const QString &card : g->emptied) {
        if (run.isCardPending(entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        const auto [proc, surgeon] = splitCard(card);
        run.write(QStringLiteral("DELETE FROM %1 WHERE procedure_id = ? AND surgeon_id = ?").arg(localTable), {proc, surgeon});
    }
}

const QStringList kOverrideColumns{"setup", "draping", "postop", "pearls", "glove_size", "gown_size", "music",
                                   "suture_preference", "general_notes", "operative_note", "selected_position", "tourniquet",
                                   "tourniquet_sterile", "xray_preop_notes", "xray_intraop_notes", "xray_postop_notes",
                                   "custom_cpt", "bump_type", "positioning_extras", "fluoroscopy", "txa_used", "txa_predose",
                                   "txa_enddose", "table_type", "imaging_notes"};

QVariant overrideValue(const QJsonObject &r, const QString &c)
{
    const QJsonValue v = r.value(c);
    if (c == QLatin1String("tourniquet") || c.startsWith(QLatin1String("txa_")))
        return flagOf(v);
    if (c == QLatin1String("postop"))
        return v.isNull() || v.isUndefined() ? QStringLiteral("{}") : jsonText(v);
    if (c == QLatin1String("pearls") || c == QLatin1String("custom_cpt"))
        return v.isNull() || v.isUndefined() ? QStringLiteral("[]") : jsonText(v);
    return v.isNull() || v.isUndefined() ? QString() : jsonText(v);
}

} // namespace

QCoro::Task<void> applyPlainStep(std::shared_ptr<Run> run, QString step, PagedResult result)
{
    if (step == QLatin1String("subspecialties") || step == QLatin1String("procedures")) {
        QCoro::Task<void> a = applySpecialtiesAndProcedures(run, step, result.rows, &run->deletedSpecialties);
        co_await a;
    } else if (step == QLatin1String("procedure_shared")) {
        QCoro::Task<void> a = applyShared(run, result.rows);
        co_await a;
    } else if (step == QLatin1String("surgeons")) {
        QCoro::Task<void> a = applySurgeons(run, result.rows);
        co_await a;
    } else if (step == QLatin1String("surgeon_subspecialties")) {
        QCoro::Task<void> a = applyLinks(run, result);
        co_await a;
    } else if (step == QLatin1String("custom_sections")) {
        QCoro::Task<void> a = applyCustomSections(run, result.rows);
        co_await a;
    } else if (step == QLatin1String("note_sections")) {
        QCoro::Task<void> a = applyNoteSections(run, result.rows);
        co_await a;
    } else if (step == QLatin1String("note_pages")) {
        QCoro::Task<void> a = applyNotePages(run, result.rows);
        co_await a;
    } else if (step == QLatin1String("media")) {
        QCoro::Task<void> a = applyMedia(run, result.rows, run->mediaPushQueued);
        co_await a;
    } else if (step == QLatin1String("image_annotations")) {
        QCoro::Task<void> a = applyImageAnnotations(run, result.rows);
        co_await a;
    } else if (step == QLatin1String("document_annotations")) {
        QCoro::Task<void> a = applyDocumentAnnotations(run, result.rows);
        co_await a;
    } else if (step == QLatin1String("app_preferences")) {
        applyPreferences(*run, result.rows);
    } else if (step == QLatin1String("or_sessions")) {
        QCoro::Task<void> a = applyOrSessions(run, result.rows);
        co_await a;
    }
}

QCoro::Task<void> applyOverrides(std::shared_ptr<Run> run, GroupResult *g)
{
    const QString entity = QStringLiteral("procedure_overrides");
    for (const QJsonValue &v : g->rows) {
        const QJsonObject r = v.toObject();
        const QString proc = str(r, "procedure_id");
        const QString surgeon = str(r, "surgeon_id");
        const QString card = cardOf(proc, surgeon);
        if (run->isCardPending(entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        g->attempted.insert(card);
        bool ok = true;
        if (isDeletedRow(r)) {
            ok = run->write(QStringLiteral("DELETE FROM procedure_overrides WHERE procedure_id = ? AND surgeon_id = ?"), {proc, surgeon});
        } else {
            QHash<QString, QVariant> pulled;
            for (const QString &c : kOverrideColumns)
                pulled.insert(c, overrideValue(r, c));
            const auto local = firstRow(run->read(QStringLiteral("SELECT * FROM procedure_overrides WHERE procedure_id = ? AND surgeon_id = ?"), {proc, surgeon}));
            const auto values = storedValues(*run, QStringLiteral("sync_procedure_overrides"), card, pulled, db::OVERRIDE_ENC_FIELDS, local);
            if (run->isCardPending(entity, card)) {
                g->skippedPending = true;
                g->pendingCards.insert(card);
                continue;
            }
            QStringList cols{"procedure_id", "surgeon_id"};
            cols << kOverrideColumns;
            QVariantList params{proc, surgeon};
            params << valuesOf(kOverrideColumns, values);
            ok = run->write(upsertSql(QStringLiteral("procedure_overrides"), cols, {"procedure_id", "surgeon_id"}, QStringLiteral("updated_at = datetime('now')")),
                            params);
        }
        if (!ok)
            g->failed.insert(card);
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
}

namespace {

StepContent cloudStepContent(const QJsonObject &r)
{
    return {str(r, "step_text"), str(r, "comment"), flagOf(r.value(QStringLiteral("is_critical"))) != 0,
            flagOf(r.value(QStringLiteral("is_highlighted"))) != 0};
}

void mergeStepsOfCard(Run &run, const QString &card, const QList<QJsonObject> &rows, bool complete)
{
    const auto [proc, surgeon] = splitCard(card);
    QList<CloudStep> cloud;
    for (const QJsonObject &r : rows)
        if (!isDeletedRow(r))
            cloud << CloudStep{str(r, "id"), intOr(r, "step_number", 0), cloudStepContent(r)};
    QList<LocalStep> local;
    for (const db::Row &l : run.read(QStringLiteral("SELECT id, step_number, step_text, comment, is_critical, is_highlighted, cloud_id, "
                                                    "cloud_order FROM procedure_steps WHERE procedure_id = ? AND surgeon_id = ? "
                                                    "ORDER BY step_number, id"),
                                     {proc, surgeon})) {
        LocalStep s;
        s.id = l.value(QStringLiteral("id")).toLongLong();
        s.stepNumber = l.value(QStringLiteral("step_number")).toLongLong();
        s.cloudId = l.text(QStringLiteral("cloud_id"));
        if (!l.value(QStringLiteral("cloud_order")).isNull())
            s.cloudOrder = l.value(QStringLiteral("cloud_order")).toLongLong();
        s.content = {db::decryptValue(l.value(QStringLiteral("step_text"))).toString(),
                     db::decryptValue(l.value(QStringLiteral("comment"))).toString(),
                     l.value(QStringLiteral("is_critical")).toInt() != 0, l.value(QStringLiteral("is_highlighted")).toInt() != 0};
        local << s;
    }
    const StepMergePlan plan = planStepMerge(cloud, local, complete);
    if (plan.leaveAlone)
        return;
    db::withTransaction(db::getActiveDb(), [&] {
        auto idList = [](const QList<qint64> &ids) {
            QStringList s;
            for (qint64 id : ids)
                s << QString::number(id);
            return s.join(u',');
        };
        for (int i = 0; i < plan.shiftIds.size(); i += 500)
            run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = step_number + ? WHERE id IN (%1)").arg(idList(plan.shiftIds.mid(i, 500))),
                             {plan.shiftBy});
        for (const StepWrite &w : plan.writes) {
            const QVariant text = db::encryptValue(w.content.text);
            const QVariant comment = db::encryptValue(w.content.comment);
            if (w.localId == 0)
                run.writeOrThrow(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, step_text, comment, "
                                                "is_critical, is_highlighted, cloud_id, cloud_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                 {proc, surgeon, w.position, text, comment, int(w.content.critical), int(w.content.highlighted), w.cloudId, w.cloudOrder});
            else if (w.textChanged)
                run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = ?, cloud_id = ?, cloud_order = ?, step_text = ?, "
                                                "comment = ?, is_critical = ?, is_highlighted = ? WHERE id = ?"),
                                 {w.position, w.cloudId, w.cloudOrder, text, comment, int(w.content.critical), int(w.content.highlighted), w.localId});
            else
                run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = ?, cloud_id = ?, cloud_order = ? WHERE id = ?"),
                                 {w.position, w.cloudId, w.cloudOrder, w.localId});
        }
        for (int i = 0; i < plan.deleteIds.size(); i += 500)
            run.writeOrThrow(QStringLiteral("DELETE FROM procedure_steps WHERE id IN (%1)").arg(idList(plan.deleteIds.mid(i, 500))));
        for (const auto &[id, number] : plan.renumber)
            run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = ? WHERE id = ?"), {number, id});
    });
}

} // namespace

QCoro::Task<void> applySteps(std::shared_ptr<Run> run, GroupResult *g)
{
    const QString entity = QStringLiteral("procedure_steps");
    QStringList order;
    QCoro::Task<QHash<QString, QList<QJsonObject>>> grouping = byCard(g->rows, &order);
    const auto cards = co_await grouping;
    for (const QString &card : order) {
        run->checkStop();
        if (run->isCardPending(entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        g->attempted.insert(card);
        bool busy = false;
        try {
            mergeStepsOfCard(*run, card, cards.value(card), g->complete);
        } catch (const std::exception &e) {
            busy = isVaultBusy(e);
            if (!busy) {
                run->logWriteError(errorText(e));
                g->failed.insert(card);
            }
        }
        if (busy) {
            // Another connection held the vault: give it a moment (off this thread's clock) and try once more.
            run->endBatch();
            QCoro::Task<void> waiting = QCoro::sleepFor(std::chrono::milliseconds(50));
            co_await waiting;
            run->beginBatch();
            try {
                mergeStepsOfCard(*run, card, cards.value(card), g->complete);
            } catch (const std::exception &e) {
                run->logWriteError(errorText(e));
                g->failed.insert(card);
            }
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    deleteEmptied(*run, g, entity, QStringLiteral("procedure_steps"));
}

QCoro::Task<void> applyImplants(std::shared_ptr<Run> run, GroupResult *g)
{
    const QString entity = QStringLiteral("implants");
    QStringList order;
    QCoro::Task<QHash<QString, QList<QJsonObject>>> grouping = byCard(g->rows, &order);
    const auto cards = co_await grouping;
    for (const QString &card : order) {
        run->checkStop();
        if (run->isCardPending(entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        g->attempted.insert(card);
        const auto [proc, surgeon] = splitCard(card);
        QHash<QString, db::Row> byCloudId;
        QList<qint64> stale;
        for (const db::Row &l : run->read(QStringLiteral("SELECT id, implant_name, size, detail, sort_order, cloud_id FROM implants "
                                                         "WHERE procedure_id = ? AND surgeon_id = ?"),
                                          {proc, surgeon})) {
            const QString cid = l.text(QStringLiteral("cloud_id"));
            if (cid.isEmpty())
                stale << l.value(QStringLiteral("id")).toLongLong();
            else
                byCloudId.insert(cid, l);
        }
        bool ok = true;
        QSet<QString> cloudIds;
        for (const QJsonObject &r : cards.value(card)) {
            if (isDeletedRow(r))
                continue;
            const QString cid = str(r, "id");
            cloudIds.insert(cid);
            const QString name = str(r, "implant_name"), size = str(r, "size"), detail = str(r, "detail");
            const qint64 sort = intOr(r, "sort_order", 0);
            auto enc = [](const QString &t) { return db::encryptValue(t); };
            try {
                if (byCloudId.contains(cid)) {
                    const db::Row l = byCloudId.value(cid);
                    const bool same = db::decryptValue(l.value(QStringLiteral("implant_name"))).toString() == name &&
                                      db::decryptValue(l.value(QStringLiteral("size"))).toString() == size &&
                                      db::decryptValue(l.value(QStringLiteral("detail"))).toString() == detail &&
                                      l.value(QStringLiteral("sort_order")).toLongLong() == sort;
                    if (!same)
                        ok = run->write(QStringLiteral("UPDATE implants SET implant_name = ?, size = ?, detail = ?, sort_order = ? WHERE id = ?"),
                                        {enc(name), enc(size), enc(detail), sort, l.value(QStringLiteral("id"))}) && ok;
                } else {
                    ok = run->write(QStringLiteral("INSERT INTO implants (procedure_id, surgeon_id, implant_name, size, detail, sort_order, cloud_id) "
                                                   "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                                    {proc, surgeon, enc(name), enc(size), enc(detail), sort, cid}) && ok;
                }
            } catch (const std::exception &e) {
                run->logWriteError(errorText(e));
                ok = false;
            }
        }
        if (g->complete && ok) {
            QList<qint64> gone = stale;
            for (auto it = byCloudId.begin(); it != byCloudId.end(); ++it)
                if (!cloudIds.contains(it.key()))
                    gone << it.value().value(QStringLiteral("id")).toLongLong();
            for (qint64 id : gone)
                ok = run->write(QStringLiteral("DELETE FROM implants WHERE id = ?"), {id}) && ok;
        }
        if (!ok)
            g->failed.insert(card);
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    deleteEmptied(*run, g, entity, QStringLiteral("implants"));
}

namespace {

struct Content {
    QString name, category, vendor, notes;
    bool operator==(const Content &) const = default;
};

// An instrument with exactly this content that the card does not use yet, else a new custom one.
std::optional<qint64> instrumentFor(Run &run, const Content &c, const QString &proc, const QString &surgeon)
{
    const db::Rows found = run.read(
        QStringLiteral("SELECT id FROM instruments WHERE name = ? AND COALESCE(category, '') = ? AND COALESCE(vendor, '') = ? AND "
                       "COALESCE(notes, '') = ? AND id NOT IN (SELECT instrument_id FROM procedure_instruments WHERE procedure_id = ? "
                       "AND surgeon_id = ?) ORDER BY id LIMIT 1"),
        {c.name, c.category, c.vendor, c.notes, proc, surgeon});
    if (!found.isEmpty())
        return found.first().value(QStringLiteral("id")).toLongLong();
    try {
        return run.writeOrThrow(QStringLiteral("INSERT INTO instruments (name, category, vendor, notes, is_custom) VALUES (?, ?, ?, ?, 1)"),
                                {c.name, c.category, c.vendor, c.notes})
            .lastInsertId;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

QCoro::Task<void> applyInstruments(std::shared_ptr<Run> run, GroupResult *g)
{
    const QString entity = QStringLiteral("instruments");
    QStringList order;
    QCoro::Task<QHash<QString, QList<QJsonObject>>> grouping = byCard(g->rows, &order);
    const auto cards = co_await grouping;
    for (const QString &card : order) {
        run->checkStop();
        if (run->isCardPending(entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        g->attempted.insert(card);
        const auto [proc, surgeon] = splitCard(card);
        struct Link {
            qint64 id;
            qint64 instrument;
            qint64 sort;
            QString cloudId;
            Content content;
        };
        QHash<QString, Link> matched;
        QList<Link> stale;
        for (const db::Row &l : run->read(QStringLiteral("SELECT pi.id, pi.instrument_id, pi.sort_order, pi.cloud_id, i.name, i.category, "
                                                         "i.vendor, i.notes FROM procedure_instruments pi JOIN instruments i ON "
                                                         "i.id = pi.instrument_id WHERE pi.procedure_id = ? AND pi.surgeon_id = ? ORDER BY pi.sort_order, pi.id"),
                                          {proc, surgeon})) {
            Link k{l.value(QStringLiteral("id")).toLongLong(), l.value(QStringLiteral("instrument_id")).toLongLong(),
                   l.value(QStringLiteral("sort_order")).toLongLong(), l.text(QStringLiteral("cloud_id")),
                   {l.text(QStringLiteral("name")), l.text(QStringLiteral("category")), l.text(QStringLiteral("vendor")), l.text(QStringLiteral("notes"))}};
            if (k.cloudId.isEmpty())
                stale << k;
            else
                matched.insert(k.cloudId, k);
        }
        bool ok = true;
        QSet<QString> cloudIds;
        QSet<qint64> adopted;
        for (const QJsonObject &r : cards.value(card)) {
            if (isDeletedRow(r))
                continue;
            const QString cid = str(r, "id");
            cloudIds.insert(cid);
            const Content c{str(r, "name"), str(r, "category"), str(r, "vendor"), str(r, "notes")};
            const qint64 sort = intOr(r, "sort_order", 0);
            if (matched.contains(cid)) {
                const Link l = matched.value(cid);
                if (l.content == c) {
                    if (l.sort != sort)
                        ok = run->write(QStringLiteral("UPDATE procedure_instruments SET sort_order = ? WHERE id = ?"), {sort, l.id}) && ok;
                    continue;
                }
                const qint64 others = run->read(QStringLiteral("SELECT COUNT(*) AS n FROM procedure_instruments WHERE instrument_id = ? AND id != ?"),
                                                {l.instrument, l.id})
                                          .value(0)
                                          .value(QStringLiteral("n"))
                                          .toLongLong();
                if (others == 0) {
                    ok = run->write(QStringLiteral("UPDATE instruments SET name = ?, category = ?, vendor = ?, notes = ? WHERE id = ?"),
                                    {c.name, c.category, c.vendor, c.notes, l.instrument}) && ok;
                    ok = run->write(QStringLiteral("UPDATE procedure_instruments SET sort_order = ? WHERE id = ?"), {sort, l.id}) && ok;
                } else if (const auto inst = instrumentFor(*run, c, proc, surgeon)) {
                    ok = run->write(QStringLiteral("UPDATE procedure_instruments SET instrument_id = ?, sort_order = ? WHERE id = ?"),
                                    {*inst, sort, l.id}) && ok;
                } else {
                    ok = false;
                }
                continue;
            }
            bool done = false;
            for (const Link &s : stale)
                if (!adopted.contains(s.id) && s.content == c) {
                    adopted.insert(s.id);
                    ok = run->write(QStringLiteral("UPDATE procedure_instruments SET cloud_id = ?, sort_order = ? WHERE id = ?"), {cid, sort, s.id}) && ok;
                    done = true;
                    break;
                }
            if (done)
                continue;
            if (const auto inst = instrumentFor(*run, c, proc, surgeon))
                ok = run->write(QStringLiteral("INSERT INTO procedure_instruments (procedure_id, surgeon_id, instrument_id, sort_order, cloud_id) "
                                               "VALUES (?, ?, ?, ?, ?)"),
                                {proc, surgeon, *inst, sort, cid}) && ok;
            else
                ok = false;
        }
        if (g->complete && ok) {
            for (const Link &s : stale)
                if (!adopted.contains(s.id))
                    ok = run->write(QStringLiteral("DELETE FROM procedure_instruments WHERE id = ?"), {s.id}) && ok;
            for (auto it = matched.begin(); it != matched.end(); ++it)
                if (!cloudIds.contains(it.key()))
                    ok = run->write(QStringLiteral("DELETE FROM procedure_instruments WHERE id = ?"), {it.value().id}) && ok;
        }
        if (!ok)
            g->failed.insert(card);
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    deleteEmptied(*run, g, entity, QStringLiteral("procedure_instruments"));
}

} // namespace bc::sync
