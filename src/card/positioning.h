// The Positioning tab's data: the built-in positions, the per-device pick lists of the four
// drop-downs (kept in local storage under "bc_positioning_options"), and the naming rules of the
// surgeon's own position pictures.
#pragma once

#include "card/positionImages.h"

#include <QObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::card {

// The nine built-in positions, in order.
inline const QStringList &POSITION_NAMES() { return positionNames(); }

inline const QString POSITIONING_OPTIONS_KEY = QStringLiteral("bc_positioning_options");

// The four pick lists, each a list of texts.
struct PositioningOptions {
    QStringList table_type;
    QStringList bumps;
    QStringList extras;
    QStringList fluoroscopy;

    // The list stored under key ("table_type", "bumps", "extras", "fluoroscopy"); throws for another key.
    QStringList &list(const QString &key);
    const QStringList &list(const QString &key) const;
    bool operator==(const PositioningOptions &) const = default;
};

// One pick list as the tab and the dialog show it.
struct PickList {
    QString key;         // in the stored object
    QString label;       // "Table Type"
    QString column;      // the card column the drop-down writes
    QString heading;     // "TABLE TYPE"
    QString emptyOption; // the first option, the empty value
    QString editTitle;   // the pencil's title
};
// table_type, bumps, extras, fluoroscopy, in that order.
const QList<PickList> &pickLists();
const PickList &pickList(const QString &key);

PositioningOptions defaultPositioningOptions();
// The stored JSON merged over the defaults: a list that is missing (or not a list) takes its default,
// and unreadable JSON gives the defaults. Entries that are not texts are skipped.
PositioningOptions parsePositioningOptions(const QString &json);
QString positioningOptionsJson(const PositioningOptions &options);

// Appends the trimmed text unless it is empty or the list already holds exactly that text; answers
// whether the list changed.
bool addPickOption(QStringList &list, const QString &text);

// The pick lists of this device. Every open positioning view reads them here and follows changed();
// a write that fails is logged and the lists keep working in memory until a write succeeds.
class PositioningOptionsSource : public QObject {
    Q_OBJECT
public:
    static PositioningOptionsSource &instance();
    PositioningOptions current() const;
    // Keeps the lists, writes them and announces the change.
    void save(const PositioningOptions &options);
    // Forgets lists kept only in memory (tests).
    void resetForTests() { unsaved_.reset(); }

signals:
    void changed();

private:
    std::optional<PositioningOptions> unsaved_;
};

// ---- The surgeon's own position pictures ----
// "custom_<id>", the stored value of a position picture.
QString customPositionValue(qint64 mediaId);
// The id of a "custom_<id>" value; none for anything else.
std::optional<qint64> customPositionId(const QString &value);
// The label of an uploaded picture: the file name without its extension, "_" and "-" as blanks.
QString uploadedPositionLabel(const QString &fileName);
// The name a picture is listed by: its file name without a leading "<digits>_".
QString customPositionName(const QString &fileName);
// A thumbnail's caption: the " — " of a label becomes a line break.
QString thumbnailCaption(const QString &label);
// The sterility button marked for a stored value: "Sterile" only for "sterile".
inline bool sterileMarked(const QString &stored) { return stored == QLatin1String("sterile"); }

} // namespace bc::card
