/*
 * Derives values from the store's state, the account's data and locally stored text, without
 * modifying the state passed in. The clock and local storage come in as arguments, and the one
 * outside effect is websiteSignupDetails removing a stash it has accepted. Both sign-in functions
 * read time stamps through parseIsoMs. Favorites travel from JSON through parseFavorites into a
 * list, are changed by building a new list, and go back through favoritesToJson.
 */
#include "store/derived.h"

#include "store/keys.h"
#include "store/selectors.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <cmath>

namespace bc::store {

QString sliceName(CardSlice s)
{
    switch (s) {
    case CardSlice::Shared: return QStringLiteral("shared");
    case CardSlice::Override: return QStringLiteral("override");
    case CardSlice::Steps: return QStringLiteral("steps");
    case CardSlice::Instruments: return QStringLiteral("instruments");
    case CardSlice::Implants: return QStringLiteral("implants");
    case CardSlice::Media: return QStringLiteral("media");
    }
    return {};
}

// Searches by calling sliceName, so the two directions cannot disagree. A slice must be in
// kCardSlices to be found, and the match is case-sensitive.
std::optional<CardSlice> sliceFromName(const QString &name)
{
    for (CardSlice s : kCardSlices)
        if (sliceName(s) == name)
            return s;
    return std::nullopt;
}

const Rec<FillIndex> &emptyFillIndex() { return emptyRec<FillIndex>(); }

std::vector<CardSlice> cardPausedSlices(const StoreState &s)
{
    if (!s._cardReadFailed || !s.contentKey || !s._contentVault)
        return {};
    // The failure record names the card it belongs to. Comparing it with the open card's key keeps
    // a failure left over from another card from pausing this one.
    const QString key = keys::cardReadKey(*s._contentVault, s.contentKey->procId, s.contentKey->surgeonId);
    return s._cardReadFailed->key == key ? s._cardReadFailed->slices : std::vector<CardSlice>{};
}

// Null means either that nothing is selected or that the selected id is no longer in the list;
// callers must handle both.
Rec<db::Procedure> selectCurrentProcedure(const StoreState &s)
{
    if (!s.selectedProcId)
        return nullptr;
    for (const auto &p : *s.procedures)
        if (p->id == *s.selectedProcId)
            return p;
    return nullptr;
}

Rec<db::Surgeon> selectActiveSurgeon(const StoreState &s)
{
    if (!s.activeSurgeonId)
        return nullptr;
    for (const auto &p : *s.surgeons)
        if (p->id == *s.activeSurgeonId)
            return p;
    return nullptr;
}

std::optional<qint64> parseIsoMs(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(t, Qt::ISODate);
    if (!dt.isValid()) {
        // Fractions longer than milliseconds ("...:05.123456Z"): keep three digits.
        static const QRegularExpression frac(QStringLiteral("^(.*\\.\\d{3})\\d+(.*)$"));
        // The second group keeps the zone: "05.123456Z" becomes "05.123Z". Without it the text
        // would be read as local time and the result would shift by the UTC offset.
        const auto m = frac.match(t);
        if (m.hasMatch())
            dt = QDateTime::fromString(m.captured(1) + m.captured(2), Qt::ISODateWithMs);
    }
    if (!dt.isValid())
        return std::nullopt;
    return dt.toMSecsSinceEpoch();
}

bool isFirstEverSignIn(const AccountInfo &user, const ReadLocal &readLocal)
{
    if (!user.created_at || !user.last_sign_in_at)
        return false;
    const auto created = parseIsoMs(*user.created_at);
    const auto last = parseIsoMs(*user.last_sign_in_at);
    // 86'400'000 ms is 24 hours, and the absolute value allows either stamp to be the earlier one.
    // Sign-ins 23 h 59 min after creation pass; at exactly 24 hours they do not.
    if (!created || !last || std::abs(*last - *created) >= 86'400'000)
        return false;
    // The flag is kept per account id. A missing reader or a missing value counts as not seen;
    // only "1" rules the first sign-in out.
    const OptText seen = readLocal ? readLocal(QStringLiteral("bramblecrest_seen_first_case:") + user.id) : std::nullopt;
    return seen.value_or(QString()) != QLatin1String("1");
}

static QString textOf(const QJsonValue &v) { return v.isString() ? v.toString() : QString(); }

// Looks in two places, in order. Account metadata wins when it has both agreement stamps, and the
// local stash is then neither read nor removed. Otherwise the stash counts only if it can be tied
// to this account.
std::optional<SignupDetails> websiteSignupDetails(const AccountInfo &user, const ReadLocal &readLocal,
                                                  const RemoveLocal &removeLocal, qint64 nowMs)
{
    const QString terms = textOf(user.user_metadata.value(QStringLiteral("terms_agreed_at")));
    const QString disclaimer = textOf(user.user_metadata.value(QStringLiteral("disclaimer_agreed_at")));
    if (!terms.isEmpty() && !disclaimer.isEmpty())
        return SignupDetails{terms, textOf(user.user_metadata.value(QStringLiteral("role")))};

    static const QString stashKey = QStringLiteral("bramblecrest_pending_consent");
    const OptText raw = readLocal ? readLocal(stashKey) : std::nullopt;
    if (!raw)
        return std::nullopt;
    // Malformed JSON yields an empty object, so it ends at the empty "at" test below like a stash
    // without a date.
    const QJsonObject stash = QJsonDocument::fromJson(raw->toUtf8()).object();
    const QString at = textOf(stash.value(QStringLiteral("at")));
    if (at.isEmpty())
        return std::nullopt;
    const QString email = textOf(stash.value(QStringLiteral("email"))).trimmed().toLower();
    bool accepted = false;
    if (!email.isEmpty()) {
        // A stash that names an email is decided by that alone, ignoring case and outer spaces;
        // its age plays no part.
        accepted = email == user.email.trimmed().toLower();
    } else {
        // Without an email only timing links the stash to the account, so both must be under an
        // hour old. At 12:00, a stash from 11:30 with an account created at 11:10 is accepted;
        // with one created at 10:50 it is refused. A missing or unreadable time also refuses.
        constexpr qint64 hour = 3'600'000;
        const QJsonValue tsv = stash.value(QStringLiteral("ts"));
        const bool stashFresh = tsv.isDouble() && nowMs - qint64(tsv.toDouble()) < hour;
        const auto created = user.created_at ? parseIsoMs(*user.created_at) : std::nullopt;
        const bool accountFresh = created && nowMs - *created < hour;
        accepted = stashFresh && accountFresh;
    }
    if (!accepted)
        return std::nullopt;
    // Removed only after acceptance, so a refused stash stays for the account it belongs to. The
    // details can be had from it once, and the caller must keep what is returned.
    if (removeLocal)
        removeLocal(stashKey);
    return SignupDetails{at, textOf(stash.value(QStringLiteral("role")))};
}

// Text that is not a JSON array gives an empty list, while a bad entry is skipped on its own.
// Order and duplicates are kept.
std::vector<Rec<FavoriteRef>> parseFavorites(const QString &json, const std::vector<Rec<db::Procedure>> &procedures,
                                             const std::vector<Rec<db::Surgeon>> &surgeons)
{
    std::vector<Rec<FavoriteRef>> out;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return out;
    QSet<QString> procIds, surgeonIds;
    for (const auto &p : procedures)
        procIds.insert(p->id);
    for (const auto &s : surgeons)
        surgeonIds.insert(s->id);
    for (const auto &v : doc.array()) {
        const QJsonObject o = v.toObject();
        const QJsonValue proc = o.value(QStringLiteral("procId"));
        if (!proc.isString() || !procIds.contains(proc.toString()))
            continue;
        const QJsonValue surgeon = o.value(QStringLiteral("surgeonId"));
        FavoriteRef ref{proc.toString(), std::nullopt};
        // A null or absent surgeonId is a favorite of the procedure alone. An unknown surgeon
        // drops the entry instead of widening it to that meaning.
        if (!surgeon.isNull() && !surgeon.isUndefined()) {
            if (!surgeon.isString() || !surgeonIds.contains(surgeon.toString()))
                continue;
            ref.surgeonId = surgeon.toString();
        }
        out.push_back(makeRec(std::move(ref)));
    }
    return out;
}

QString favoritesToJson(const std::vector<Rec<FavoriteRef>> &list)
{
    QJsonArray a;
    // A missing surgeon is written as an explicit null, which parseFavorites reads back as none.
    for (const auto &f : list)
        a.append(QJsonObject{{QStringLiteral("procId"), f->procId},
                             {QStringLiteral("surgeonId"), f->surgeonId ? QJsonValue(*f->surgeonId) : QJsonValue()}});
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

bool containsFavorite(const List<FavoriteRef> &list, const FavoriteRef &ref)
{
    for (const auto &f : *list)
        if (*f == ref)
            return true;
    return false;
}

List<FavoriteRef> toggledFavorites(const List<FavoriteRef> &list, const FavoriteRef &ref)
{
    std::vector<Rec<FavoriteRef>> next;
    bool removed = false;
    for (const auto &f : *list) {
        // Drops every equal entry, so duplicates go together: toggling A in [A, B, A] gives [B],
        // while toggling C appends it at the end. The input list stays as it was, and kept records
        // are shared with the new one.
        if (*f == ref) {
            removed = true;
            continue;
        }
        next.push_back(f);
    }
    if (!removed)
        next.push_back(makeRec(ref));
    return makeList(std::move(next));
}

} // namespace bc::store
