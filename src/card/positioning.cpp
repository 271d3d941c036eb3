/*
 * Keeps the editable pick lists of the positioning tab and converts position values, file names
 * and captions. The pickLists() table drives both reading and writing, so a new list needs a row
 * there as well as a member and a branch in list(). PositioningOptionsSource reads local storage
 * on each call to current() unless a failed save left lists in memory. Saving writes all the lists
 * together and then emits changed().
 */
#include "card/positioning.h"

#include "core/error.h"
#include "core/localStorage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace bc::card {

QStringList &PositioningOptions::list(const QString &key)
{
    // Reuses the const lookup so that the key branches exist once. Casting const away is valid
    // because this overload runs only on a non-const object.
    return const_cast<QStringList &>(std::as_const(*this).list(key));
}

const QStringList &PositioningOptions::list(const QString &key) const
{
    if (key == QLatin1String("table_type"))
        return table_type;
    if (key == QLatin1String("bumps"))
        return bumps;
    if (key == QLatin1String("extras"))
        return extras;
    if (key == QLatin1String("fluoroscopy"))
        return fluoroscopy;
    throw Error(QStringLiteral("No pick list named %1").arg(key));
}

const QList<PickList> &pickLists()
{
    // The first text of a row is the key that list() accepts and the name used in the stored JSON.
    // Changing it would leave lists already stored under the old name unread. The third text can
    // differ from it, as "bump_type" does for "bumps".
    static const QList<PickList> lists = {
        {QStringLiteral("table_type"), QStringLiteral("Table Type"), QStringLiteral("table_type"),
         QStringLiteral("TABLE TYPE"), QStringLiteral("— Select table —"), QStringLiteral("Edit table type options")},
        {QStringLiteral("bumps"), QStringLiteral("Bumps"), QStringLiteral("bump_type"), QStringLiteral("BUMPS"),
         QStringLiteral("— No bump —"), QStringLiteral("Edit bump options")},
        {QStringLiteral("extras"), QStringLiteral("Positioning Extras"), QStringLiteral("positioning_extras"),
         QStringLiteral("POSITIONING EXTRAS"), QStringLiteral("— None —"), QStringLiteral("Edit positioning extras options")},
        {QStringLiteral("fluoroscopy"), QStringLiteral("Fluoroscopy"), QStringLiteral("fluoroscopy"),
         QStringLiteral("FLUOROSCOPY"), QStringLiteral("— None —"), QStringLiteral("Edit fluoroscopy options")},
    };
    return lists;
}

const PickList &pickList(const QString &key)
{
    for (const PickList &l : pickLists())
        if (l.key == key)
            return l;
    throw Error(QStringLiteral("No pick list named %1").arg(key));
}

PositioningOptions defaultPositioningOptions()
{
    PositioningOptions o;
    o.table_type = {QStringLiteral("Flat Top"), QStringLiteral("Radiolucent Cantilever Table (3003, Orthovasc)"),
                    QStringLiteral("Standard Table — Skytron (Post Midsection)"), QStringLiteral("Fracture Table — Hana")};
    o.bumps = {QStringLiteral("Hip Bump"), QStringLiteral("Bone Foam"), QStringLiteral("Triangle Bone Foam"),
               QStringLiteral("Hip Bump w/ Bone Foam"), QStringLiteral("Brown Ring Leg Holder")};
    o.extras = {QStringLiteral("Hand Table"), QStringLiteral("Leg Holder"), QStringLiteral("Articulating Arm Board")};
    o.fluoroscopy = {QStringLiteral("Mini C-Arm"), QStringLiteral("Big C-Arm")};
    return o;
}

PositioningOptions parsePositioningOptions(const QString &json)
{
    // Starts from the defaults and replaces only lists stored as arrays: {"bumps":["A",5]} gives
    // bumps with just "A" and leaves the other lists at their defaults. Unreadable JSON gives the
    // defaults throughout.
    PositioningOptions out = defaultPositioningOptions();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return out;
    const QJsonObject stored = doc.object();
    for (const PickList &l : pickLists()) {
        const QJsonValue v = stored.value(l.key);
        if (!v.isArray())
            continue;
        QStringList entries;
        for (const QJsonValue &e : v.toArray())
            if (e.isString())
                entries << e.toString();
        // A stored empty array replaces the defaults too, so a list the user has emptied stays
        // empty.
        out.list(l.key) = entries;
    }
    return out;
}

QString positioningOptionsJson(const PositioningOptions &options)
{
    QJsonObject o;
    // Writes every list, including those still at their defaults. After a save, later changes to
    // the built-in defaults no longer show on that device.
    for (const PickList &l : pickLists())
        o.insert(l.key, QJsonArray::fromStringList(options.list(l.key)));
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool addPickOption(QStringList &list, const QString &text)
{
    const QString entry = text.trimmed();
    // Compared after trimming and with letter case: " Hip Bump " is refused when "Hip Bump" is
    // there, but "hip bump" is added.
    if (entry.isEmpty() || list.contains(entry))
        return false;
    list << entry;
    return true;
}

PositioningOptionsSource &PositioningOptionsSource::instance()
{
    static PositioningOptionsSource source;
    return source;
}

PositioningOptions PositioningOptionsSource::current() const
{
    // After a failed write the storage still holds the older lists, so the copy in memory has to
    // come first.
    if (unsaved_)
        return *unsaved_;
    try {
        const std::optional<QString> stored = localStorage().getItem(POSITIONING_OPTIONS_KEY);
        return stored ? parsePositioningOptions(*stored) : defaultPositioningOptions();
    } catch (...) {
        logCaught(QStringLiteral("reading the positioning pick lists"));
        return defaultPositioningOptions();
    }
}

void PositioningOptionsSource::save(const PositioningOptions &options)
{
    try {
        localStorage().setItem(POSITIONING_OPTIONS_KEY, positioningOptionsJson(options));
        // Reached only when the write did not throw; clearing the copy any earlier could lose the
        // user's changes.
        unsaved_.reset();
    } catch (...) {
        // The lists stay usable on this run; the next successful write stores them.
        logCaught(QStringLiteral("writing the positioning pick lists"));
        unsaved_ = options;
    }
    // Emitted after a failed write as well, and only once unsaved_ is settled, so a listener that
    // calls current() gets the new lists.
    emit changed();
}

QString customPositionValue(qint64 mediaId) { return QStringLiteral("custom_%1").arg(mediaId); }

std::optional<qint64> customPositionId(const QString &value)
{
    // The whole value has to fit: "custom_12" gives 12, while "custom_" and "custom_12a" give
    // none.
    static const QRegularExpression re(QStringLiteral("^custom_(\\d+)$"));
    const QRegularExpressionMatch m = re.match(value);
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern sets no limit on the digits, so a number too large for qint64 is caught here and
    // gives none.
    bool ok = false;
    const qint64 id = m.captured(1).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

QString uploadedPositionLabel(const QString &fileName)
{
    // Only the last extension goes, and a dot at the very start is not taken for one:
    // "left_knee-prep.v2.jpg" gives "left knee prep.v2", and ".png" stays whole.
    const qsizetype dot = fileName.lastIndexOf(u'.');
    QString label = dot > 0 ? fileName.left(dot) : fileName;
    label.replace(u'_', u' ');
    label.replace(u'-', u' ');
    return label;
}

QString customPositionName(const QString &fileName)
{
    // Takes off one leading run of digits with its underscore: "12_34_hip.jpg" becomes
    // "34_hip.jpg", and "3d_view.jpg" is unchanged.
    static const QRegularExpression stamp(QStringLiteral("^\\d+_"));
    QString name = fileName;
    name.remove(stamp);
    return name;
}

QString thumbnailCaption(const QString &label)
{
    QString caption = label;
    // Only a dash with a space on both sides breaks the line, so "Knee Arthroscopy — With Leg
    // Holder" takes two lines.
    caption.replace(QStringLiteral(" — "), QStringLiteral("\n"));
    return caption;
}

} // namespace bc::card
