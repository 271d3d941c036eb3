// The media library of the settings page: every media row of the vault with its local size, the labels
// of its context groups, the preview kind of a file, the filters, and a list model the section's view
// draws from. No widgets here.
#pragma once

#include "db/records.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace bc::settings {

// Context group → label, in the order the labels are listed. Every per-step context ("stepimg_…") is
// grouped under "step_pictures".
const QList<std::pair<QString, QString>> &MEDIA_CONTEXT_LABELS();
// The group of a context ("step_pictures" for a per-step context, else the context itself).
QString mediaContextGroup(const QString &context);
// The label of a context or group; the context itself when it has none.
QString mediaContextLabel(const QString &context);

// How the preview shows a file, by the file name's last extension (any case).
enum class MediaKind { Pdf, Docx, Image, Video, Other };
MediaKind mediaKindOf(const QString &fileName);

// The file name as the library shows it: any leading "<digits>_" removed.
QString cleanMediaName(const QString &fileName);

// One row of the library: the vault's row and the size of its local file (none when it cannot be read).
struct MediaLibraryRow {
    db::MediaItem item;
    std::optional<qint64> localSize;
    bool operator==(const MediaLibraryRow &) const = default;
};

// What the list shows and filters on for a row, worked out once (on the loading worker).
struct MediaRowTexts {
    QString name;      // cleanMediaName
    QString detail;    // mediaDetailLine
    QString group;     // mediaContextGroup
    QString procedure; // the procedure name, for the search
};
MediaRowTexts mediaRowTexts(const MediaLibraryRow &row);
struct PreparedMediaRows {
    QList<MediaLibraryRow> rows;
    std::vector<MediaRowTexts> texts; // one per row
};
PreparedMediaRows prepareMediaRows(QList<MediaLibraryRow> rows);

// Whether a row has a copy anywhere (a local path or a cloud object).
bool hasAnyCopy(const db::MediaItem &item);
// The line under the name: procedure (else its id, else "—") · context label · size when known.
QString mediaDetailLine(const MediaLibraryRow &row);

// The filters of the list: text in the shown file name or the procedure name (any case), and a context
// group (empty: every type).
struct MediaFilter {
    QString search;
    QString group;
    bool operator==(const MediaFilter &) const = default;
};
bool mediaRowMatches(const MediaLibraryRow &row, const MediaFilter &filter);
// The context groups present in the rows, as (group, label), sorted by label.
QList<std::pair<QString, QString>> mediaTypeOptions(const QList<MediaLibraryRow> &rows);

// Every row of the library and the ones that pass the filter, for a list view. Filtering keeps the
// texts it compares precomputed, so a keystroke costs one pass of plain comparisons.
class MediaLibraryModel : public QAbstractListModel {
public:
    enum Role {
        NameRole = Qt::UserRole + 1, // the cleaned name
        DetailRole,                  // the line under it
        KindRole,                    // MediaKind as int
        AccentRole,                  // PDF or Word with a copy: the name is drawn in the accent colour
        DownloadRole,                // "⬇" offered (PDF or Word with a copy)
        IdRole,
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    void setRows(QList<MediaLibraryRow> rows);
    void setRows(PreparedMediaRows prepared);
    void clear();
    void setFilter(const MediaFilter &filter);
    const MediaFilter &filter() const { return filter_; }

    // Every row (newest first), and the number and known bytes of all of them.
    const QList<MediaLibraryRow> &rows() const { return rows_; }
    qint64 totalBytes() const;
    // The context groups present, as mediaTypeOptions gives them.
    QList<std::pair<QString, QString>> typeOptions() const;
    // The rows that pass the filter, in order.
    QList<MediaLibraryRow> shownRows() const;
    const MediaLibraryRow *shownRow(int row) const;
    // The shown position of a row id, or -1.
    int shownIndexOf(qint64 id) const;

    // A rename or a removal, kept without a reload.
    void renameRow(qint64 id, const QString &fileName);
    void removeRow(qint64 id);

private:
    using Texts = MediaRowTexts;
    void refilter();
    std::vector<int> computeShown() const;
    QList<MediaLibraryRow> rows_;
    std::vector<Texts> texts_;
    std::vector<int> shown_;
    MediaFilter filter_;
};

} // namespace bc::settings
