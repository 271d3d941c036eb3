/*
 * Turns media rows into a list that can be searched and narrowed by context group. The texts to
 * show and compare are worked out once per row, so filtering does not derive them again. The model
 * keeps three members in step: rows_, texts_ under the same indexes, and shown_, the ascending
 * indexes of the rows that pass the filter. A view position is an index into shown_, which leads
 * to the row and its texts; code that changes one of the three must keep the others matching
 * before the view is told.
 */
#include "settings/mediaLibrary.h"

#include "settings/formatBytes.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace bc::settings {

namespace {

// Shared by the label table and mediaContextGroup, so that the group key and its label entry
// cannot drift apart.
const QString kStepPictures = QStringLiteral("step_pictures");
const QString kDash = QStringLiteral("—");

// "Scan.v2.PDF" gives "pdf". A name without a dot, or one that ends in a dot, gives an empty
// string.
QString lastExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

// A name or id that is present but empty counts as missing, so the detail line does not start with
// a blank.
QString procedureText(const db::MediaItem &item)
{
    if (item.procedure_name && !item.procedure_name->isEmpty())
        return *item.procedure_name;
    if (item.procedure_id && !item.procedure_id->isEmpty())
        return *item.procedure_id;
    return kDash;
}

} // namespace

// "position" and "positioning" are separate groups with the same label, so a list of types can
// show "Positioning" twice.
const QList<std::pair<QString, QString>> &MEDIA_CONTEXT_LABELS()
{
    static const QList<std::pair<QString, QString>> labels = {
        {QStringLiteral("steps_reference"), QStringLiteral("Procedure Steps")},
        {kStepPictures, QStringLiteral("Step Pictures")},
        {QStringLiteral("position"), QStringLiteral("Positioning")},
        {QStringLiteral("draping"), QStringLiteral("Draping / Setup")},
        {QStringLiteral("positioning"), QStringLiteral("Positioning")},
        {QStringLiteral("xray_preop"), QStringLiteral("X-Ray (Pre-op)")},
        {QStringLiteral("xray_intraop"), QStringLiteral("X-Ray (Intra-op)")},
        {QStringLiteral("xray_postop"), QStringLiteral("X-Ray (Post-op)")},
        {QStringLiteral("evidence"), QStringLiteral("Evidence")},
        {QStringLiteral("video"), QStringLiteral("Video")},
        {QStringLiteral("technique_guide"), QStringLiteral("Technique Guide")},
        {QStringLiteral("postop_imaging"), QStringLiteral("Post-Op Imaging")},
        {QStringLiteral("procedure"), QStringLiteral("General")},
    };
    return labels;
}

// "stepimg_4" becomes "step_pictures", and a group name maps to itself, so callers may pass either
// a context or a group.
QString mediaContextGroup(const QString &context)
{
    return context.startsWith(QLatin1String("stepimg_")) ? kStepPictures : context;
}

QString mediaContextLabel(const QString &context)
{
    const QString group = mediaContextGroup(context);
    for (const auto &[key, label] : MEDIA_CONTEXT_LABELS())
        if (key == group)
            return label;
    return context;
}

// Goes by the name alone and does not open the file. Both "doc" and "docx" give Docx, and a name
// without an extension gives Other.
MediaKind mediaKindOf(const QString &fileName)
{
    const QString ext = lastExtension(fileName);
    if (ext == QLatin1String("pdf"))
        return MediaKind::Pdf;
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return MediaKind::Docx;
    static const QStringList pictures = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                         QStringLiteral("gif"), QStringLiteral("webp")};
    if (pictures.contains(ext))
        return MediaKind::Image;
    static const QStringList videos = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"),
                                       QStringLiteral("mkv"), QStringLiteral("webm")};
    if (videos.contains(ext))
        return MediaKind::Video;
    return MediaKind::Other;
}

QString cleanMediaName(const QString &fileName)
{
    // The pattern is anchored, so only one prefix goes: "2_3_knee.png" becomes "3_knee.png".
    static const QRegularExpression stamp(QStringLiteral("^\\d+_"));
    QString name = fileName;
    name.remove(stamp);
    return name;
}

// Tests only whether a path is recorded, not whether the file or cloud object exists.
bool hasAnyCopy(const db::MediaItem &item)
{
    return !item.file_path.isEmpty() || (item.storage_path && !item.storage_path->isEmpty());
}

QString mediaDetailLine(const MediaLibraryRow &row)
{
    const QString context = row.item.context.isEmpty() ? kDash : mediaContextLabel(row.item.context);
    QString line = procedureText(row.item) + QStringLiteral(" · ") + context;
    // Tests whether a size is known, not its value, so an empty file of 0 bytes still gets a size.
    if (row.localSize)
        line += QStringLiteral(" · ") + formatBytes(*row.localSize);
    return line;
}

// Applies the rule of computeShown to a single row without prepared texts. A change to either must
// be made in both, or they will disagree on what matches.
bool mediaRowMatches(const MediaLibraryRow &row, const MediaFilter &filter)
{
    if (!filter.group.isEmpty() && mediaContextGroup(row.item.context) != filter.group)
        return false;
    if (filter.search.isEmpty())
        return true;
    return cleanMediaName(row.item.file_name).contains(filter.search, Qt::CaseInsensitive) ||
           row.item.procedure_name.value_or(QString()).contains(filter.search, Qt::CaseInsensitive);
}

QList<std::pair<QString, QString>> mediaTypeOptions(const QList<MediaLibraryRow> &rows)
{
    QList<std::pair<QString, QString>> out;
    QSet<QString> seen;
    for (const MediaLibraryRow &r : rows) {
        const QString group = mediaContextGroup(r.item.context);
        if (group.isEmpty() || seen.contains(group))
            continue;
        seen.insert(group);
        out.append({group, mediaContextLabel(group)});
    }
    // Equal labels are ordered by group key, so "position" comes before "positioning" whatever the
    // order of the rows.
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        const int byLabel = QString::compare(a.second, b.second, Qt::CaseInsensitive);
        return byLabel != 0 ? byLabel < 0 : a.first < b.first;
    });
    return out;
}

MediaRowTexts mediaRowTexts(const MediaLibraryRow &row)
{
    return {cleanMediaName(row.item.file_name), mediaDetailLine(row), mediaContextGroup(row.item.context),
            row.item.procedure_name.value_or(QString())};
}

// Uses no model state, so it can run on a worker before the result is handed to setRows.
PreparedMediaRows prepareMediaRows(QList<MediaLibraryRow> rows)
{
    PreparedMediaRows out;
    out.texts.reserve(size_t(rows.size()));
    for (const MediaLibraryRow &r : rows)
        out.texts.push_back(mediaRowTexts(r));
    // Moved only after the loop, which still reads the rows.
    out.rows = std::move(rows);
    return out;
}

// ---- Model ----------------------------------------------------------------------------------------

int MediaLibraryModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(shown_.size()); }

// Items are editable, but the class does not override setData, so a finished edit has to be
// brought in through renameRow.
Qt::ItemFlags MediaLibraryModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

QVariant MediaLibraryModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= shown_.size())
        return {};
    // Two steps: the view position gives an index into rows_, and that same index finds the texts.
    // With shown_ as {1, 4}, view row 1 is rows_[4].
    const int at = shown_[size_t(index.row())];
    const MediaLibraryRow &row = rows_[at];
    const Texts &t = texts_[size_t(at)];
    const MediaKind kind = mediaKindOf(row.item.file_name);
    // A PDF or Word row with no recorded copy gets neither the accent nor the download mark, since
    // there is nothing to fetch.
    const bool document = (kind == MediaKind::Pdf || kind == MediaKind::Docx) && hasAnyCopy(row.item);
    switch (role) {
    case Qt::DisplayRole:
    // An editor opens with the cleaned name, without the numeric prefix that file_name may carry.
    case Qt::EditRole:
    case NameRole:
        return t.name;
    case Qt::AccessibleTextRole:
        return t.name + QStringLiteral(", ") + t.detail;
    case DetailRole:
        return t.detail;
    case KindRole:
        return int(kind);
    case AccentRole:
    case DownloadRole:
        return document;
    case IdRole:
        return row.item.id;
    default:
        return {};
    }
}

void MediaLibraryModel::setRows(QList<MediaLibraryRow> rows) { setRows(prepareMediaRows(std::move(rows))); }

void MediaLibraryModel::setRows(PreparedMediaRows prepared)
{
    // texts_ is indexed by row number without a check elsewhere, so a list of another length is
    // rebuilt here. Only the count is compared; texts in the wrong order would go unnoticed.
    if (prepared.texts.size() != size_t(prepared.rows.size()))
        prepared = prepareMediaRows(std::move(prepared.rows));
    beginResetModel();
    rows_ = std::move(prepared.rows);
    texts_ = std::move(prepared.texts);
    // Must follow both moves, because computeShown reads the members, and must come before
    // endResetModel, when views read the new rows. The current filter stays in force for the new
    // rows.
    shown_ = computeShown();
    endResetModel();
}

void MediaLibraryModel::clear() { setRows(PreparedMediaRows{}); }

void MediaLibraryModel::setFilter(const MediaFilter &filter)
{
    if (filter == filter_)
        return;
    filter_ = filter;
    refilter();
}

// Returns the indexes in ascending order. With the group "evidence" and rows grouped as video,
// evidence, evidence, the result is {1, 2}.
std::vector<int> MediaLibraryModel::computeShown() const
{
    std::vector<int> next;
    next.reserve(size_t(rows_.size()));
    for (int i = 0; i < rows_.size(); ++i) {
        const Texts &t = texts_[size_t(i)];
        if (!filter_.group.isEmpty() && t.group != filter_.group)
            continue;
        // A search hit in either the shown name or the procedure name is enough.
        if (!filter_.search.isEmpty() && !t.name.contains(filter_.search, Qt::CaseInsensitive) &&
            !t.procedure.contains(filter_.search, Qt::CaseInsensitive))
            continue;
        next.push_back(i);
    }
    return next;
}

void MediaLibraryModel::refilter()
{
    std::vector<int> next = computeShown();
    // A keystroke that leaves the same rows showing causes no reset, so the view keeps its
    // selection and scroll position.
    if (next == shown_)
        return;
    beginResetModel();
    shown_ = std::move(next);
    endResetModel();
}

// Counts the rows hidden by the filter too. A row of unknown size adds 0, so the sum can be lower
// than the true total.
qint64 MediaLibraryModel::totalBytes() const
{
    qint64 total = 0;
    for (const MediaLibraryRow &r : rows_)
        total += r.localSize.value_or(0);
    return total;
}

// Reads the stored groups instead of deriving them from each context again. The order must stay
// the same as in mediaTypeOptions.
QList<std::pair<QString, QString>> MediaLibraryModel::typeOptions() const
{
    QList<std::pair<QString, QString>> out;
    QSet<QString> seen;
    for (const Texts &t : texts_) {
        if (t.group.isEmpty() || seen.contains(t.group))
            continue;
        seen.insert(t.group);
        out.append({t.group, mediaContextLabel(t.group)});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        const int byLabel = QString::compare(a.second, b.second, Qt::CaseInsensitive);
        return byLabel != 0 ? byLabel < 0 : a.first < b.first;
    });
    return out;
}

QList<MediaLibraryRow> MediaLibraryModel::shownRows() const
{
    QList<MediaLibraryRow> out;
    out.reserve(qsizetype(shown_.size()));
    for (int i : shown_)
        out.append(rows_[i]);
    return out;
}

// The pointer leads into rows_, so it must not be kept across setRows, clear or removeRow. A
// position out of range gives null.
const MediaLibraryRow *MediaLibraryModel::shownRow(int row) const
{
    return row >= 0 && size_t(row) < shown_.size() ? &rows_[shown_[size_t(row)]] : nullptr;
}

// Gives the view position, not the index in rows_. A row that exists but is filtered out also
// gives -1.
int MediaLibraryModel::shownIndexOf(qint64 id) const
{
    for (size_t i = 0; i < shown_.size(); ++i)
        if (rows_[shown_[i]].item.id == id)
            return int(i);
    return -1;
}

void MediaLibraryModel::renameRow(qint64 id, const QString &fileName)
{
    for (int i = 0; i < rows_.size(); ++i) {
        if (rows_[i].item.id != id)
            continue;
        rows_[i].item.file_name = fileName;
        // The texts must be renewed before the signal and the refilter, since both the view and
        // computeShown read them.
        texts_[size_t(i)] = mediaRowTexts(rows_[i]);
        const auto it = std::find(shown_.begin(), shown_.end(), i);
        // A row hidden by the filter has no view position, so no change is announced for it.
        if (it != shown_.end()) {
            const QModelIndex at = index(int(it - shown_.begin()));
            emit dataChanged(at, at);
        }
    }
    // The new name may no longer match the search, or may match it for the first time. This runs
    // last because the positions announced above belong to the old shown_.
    refilter();
}

void MediaLibraryModel::removeRow(qint64 id)
{
    for (int i = 0; i < rows_.size(); ++i) {
        if (rows_[i].item.id != id)
            continue;
        const auto it = std::find(shown_.begin(), shown_.end(), i);
        const int shownAt = it == shown_.end() ? -1 : int(it - shown_.begin());
        // Has to be called before any member changes. A hidden row is removed without a signal, as
        // the view's row count stays the same.
        if (shownAt >= 0)
            beginRemoveRows({}, shownAt, shownAt);
        rows_.removeAt(i);
        texts_.erase(texts_.begin() + i);
        if (shownAt >= 0)
            shown_.erase(shown_.begin() + shownAt);
        // Rows after the removed one move up by one, and their stored indexes must follow.
        // Removing row 2 from {0, 2, 5} first leaves {0, 5} and then gives {0, 4}.
        for (int &s : shown_)
            if (s > i)
                --s;
        // Called only once all three members agree again, because views may read data as soon as
        // it returns.
        if (shownAt >= 0)
            endRemoveRows();
        return;
    }
}

} // namespace bc::settings
