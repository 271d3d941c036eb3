/*
 * Works out sign-in decisions from the values passed in, with the current time as a millisecond
 * argument, so apart from websitePage, which reads the configured origin, nothing here depends on
 * outside state. Stored failure times go through recentLoginFailures to loginThrottleMessage, and
 * loginFailuresJson writes such a list back to text. An e-mail link goes from openLinkKeysOf to
 * parseOpenLink, can be stashed and restored through the two JSON functions, and ends in
 * planOpenLink, which picks an action or a notice.
 */
#include "sync/authRules.h"

#include "core/config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>

namespace bc::sync {

QList<qint64> recentLoginFailures(const QString &storedJson, qint64 now)
{
    QList<qint64> out;
    const QJsonDocument doc = QJsonDocument::fromJson(storedJson.toUtf8());
    if (!doc.isArray())
        return out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isDouble())
            continue;
        const qint64 t = static_cast<qint64>(v.toDouble());
        // A failure aged 899999 ms is kept and one aged 900000 ms is dropped. Times later than
        // now, as after the clock was set back, are dropped as well.
        if (now - t < kLoginFailWindowMs && t <= now)
            out << t;
    }
    std::sort(out.begin(), out.end());
    return out;
}

QString loginFailuresJson(const QList<qint64> &times)
{
    QJsonArray a;
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, so millisecond times
    // survive the round trip.
    for (qint64 t : times)
        a.append(static_cast<double>(t));
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

std::optional<QString> loginThrottleMessage(const QList<qint64> &failures, qint64 now)
{
    QList<qint64> recent;
    for (qint64 t : failures)
        if (now - t < kLoginFailWindowMs)
            recent << t;
    if (recent.size() < kLoginFailLimit)
        return std::nullopt;
    std::sort(recent.begin(), recent.end(), std::greater<>());
    // The list is newest first and holds at least five entries here, so index 4 exists. Once that
    // entry leaves the window only four failures remain, so older ones do not lengthen the wait.
    const qint64 fifthNewest = recent.at(kLoginFailLimit - 1);
    const qint64 leftMs = fifthNewest + kLoginFailWindowMs - now;
    // Rounds up to whole minutes: 300000 ms left gives 5, and 300001 ms gives 6. The lower bound
    // of 1 keeps the text from offering a wait of zero minutes.
    const qint64 minutes = std::max<qint64>(1, (leftMs + 59999) / 60000);
    return QStringLiteral("Too many failed sign-in attempts. Please wait %1 minute%2 and try again.")
        .arg(minutes)
        .arg(minutes == 1 ? QString() : QStringLiteral("s"));
}

bool isEmailNotConfirmed(const QString &code, const QString &message)
{
    // The code must match exactly, while the text is searched without regard to case, so a failure
    // that carries only a message is still recognised.
    return code == QLatin1String("email_not_confirmed") || message.contains(QLatin1String("not confirmed"), Qt::CaseInsensitive);
}

const QList<OAuthProvider> &oauthProviders()
{
    // Built on the first call and kept for the life of the program, which is what makes returning
    // a reference valid.
    static const QList<OAuthProvider> list{{QStringLiteral("google"), QStringLiteral("Google")},
                                           {QStringLiteral("facebook"), QStringLiteral("Facebook")}};
    return list;
}

const QStringList &profileRoles()
{
    static const QStringList list{QStringLiteral("Medical Student"),  QStringLiteral("Resident (PGY-1)"),
                                  QStringLiteral("Resident (PGY-2)"), QStringLiteral("Resident (PGY-3)"),
                                  QStringLiteral("Resident (PGY-4)"), QStringLiteral("Resident (PGY-5)"),
                                  QStringLiteral("Fellow"),           QStringLiteral("Attending"),
                                  QStringLiteral("Other")};
    return list;
}

const QStringList &profileSubspecialties()
{
    static const QStringList list{QStringLiteral("Adult Reconstruction"),   QStringLiteral("Trauma"),
                                  QStringLiteral("Sports Medicine"),        QStringLiteral("Shoulder & Elbow"),
                                  QStringLiteral("Hand & Upper Extremity"), QStringLiteral("Foot & Ankle"),
                                  QStringLiteral("Spine"),                  QStringLiteral("Pediatric Orthopaedics"),
                                  QStringLiteral("Oncology"),               QStringLiteral("General Orthopaedics"),
                                  QStringLiteral("Other")};
    return list;
}

// Checks run top to bottom and stop at the first failure, so their order decides which field is
// reported. Consent already on file skips both agreement checks. The role only has to be
// non-empty, and subspecialty and institution are not checked.
std::optional<FormProblem> validateProfileForm(const ProfileForm &f)
{
    if (f.firstName.trimmed().isEmpty())
        return FormProblem{QStringLiteral("firstName"), QStringLiteral("Please enter your first name.")};
    if (f.lastName.trimmed().isEmpty())
        return FormProblem{QStringLiteral("lastName"), QStringLiteral("Please enter your last name.")};
    if (f.role.isEmpty())
        return FormProblem{QStringLiteral("role"), QStringLiteral("Please select your role.")};
    if (!f.consentOnFile && !f.termsAgreed)
        return FormProblem{QStringLiteral("terms"), QStringLiteral("You must agree to the Terms of Service.")};
    if (!f.consentOnFile && !f.disclaimerAgreed)
        return FormProblem{QStringLiteral("disclaimer"), QStringLiteral("You must agree to the Medical Disclaimer.")};
    return std::nullopt;
}

std::pair<QString, QString> splitDraftName(const QString &name)
{
    const QString n = name.trimmed();
    // "Mary Ann Smith" has its last blank at 8 and gives "Mary Ann" and "Smith". A single word
    // becomes the first name with an empty last name. Trimming beforehand means a blank found here
    // has text after it.
    const qsizetype blank = n.lastIndexOf(QLatin1Char(' '));
    if (blank < 0)
        return {n, QString()};
    return {n.left(blank).trimmed(), n.mid(blank + 1)};
}

// ---- Open-links -----------------------------------------------------------------------------------

namespace {

const QStringList &linkKeys()
{
    static const QStringList keys{QStringLiteral("open"), QStringLiteral("s"), QStringLiteral("do"), QStringLiteral("u"),
                                  QStringLiteral("src")};
    return keys;
}

bool validId(const QString &id)
{
    // Upper-case letters, hyphens and an empty id fail the match; unlike the account prefix, ids
    // are not lower-cased first.
    static const QRegularExpression re(QStringLiteral("^[a-z0-9_]{1,120}$"));
    return re.match(id).hasMatch();
}

std::optional<QString> optText(const QJsonValue &v)
{
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

} // namespace

bool hasOpenLinkKeys(const QUrlQuery &keys)
{
    return keys.hasQueryItem(QStringLiteral("open")) || keys.hasQueryItem(QStringLiteral("s")) ||
           keys.hasQueryItem(QStringLiteral("do"));
}

std::optional<OpenLinkIntent> parseOpenLink(const QUrlQuery &keys, qint64 now)
{
    if (!hasOpenLinkKeys(keys))
        return std::nullopt;
    // Keeps a missing key (nullopt) apart from one present with an empty value, because the checks
    // below treat the two differently.
    auto value = [&](const char *k) -> std::optional<QString> {
        const QString key = QString::fromLatin1(k);
        if (!keys.hasQueryItem(key))
            return std::nullopt;
        return keys.queryItemValue(key, QUrl::FullyDecoded);
    };
    static const QRegularExpression hex8(QStringLiteral("^[0-9a-f]{8}$"));
    // Lower-cased before matching, so a link with capital hex digits still works. A missing "u"
    // becomes empty text and rejects the link.
    const QString uid = value("u").value_or(QString()).toLower();
    if (!hex8.match(uid).hasMatch())
        return std::nullopt;
    OpenLinkIntent intent;
    intent.uid8 = uid;
    intent.at = now;
    if (value("src") == QStringLiteral("sunday"))
        intent.campaign = QStringLiteral("sunday");
    // "do" takes precedence: "s" and "open" are neither read nor checked once it is present, and a
    // value other than "add-attending" rejects the whole link.
    if (const auto action = value("do")) {
        if (*action != QLatin1String("add-attending"))
            return std::nullopt;
        intent.target = QStringLiteral("add_attending");
        return intent;
    }
    const auto s = value("s");
    if (s && !validId(*s))
        return std::nullopt;
    const auto open = value("open");
    // Without "open", a valid "s" alone means the surgeon. With "open" the target is the card, and
    // "s" merely narrows it, so surgeonId may stay empty.
    if (!open) {
        if (!s)
            return std::nullopt;
        intent.target = QStringLiteral("surgeon");
        intent.surgeonId = s;
        return intent;
    }
    if (!validId(*open))
        return std::nullopt;
    intent.target = QStringLiteral("card");
    intent.procId = open;
    intent.surgeonId = s;
    return intent;
}

QUrlQuery openLinkKeysOf(const QUrl &url)
{
    // Taken in encoded form, so an escaped "&" or "=" inside a value does not split the keys.
    const QUrlQuery fragment(url.fragment(QUrl::FullyEncoded));
    if (hasOpenLinkKeys(fragment))
        return fragment;
    return QUrlQuery(url);
}

QUrl withoutOpenLinkKeys(const QUrl &url)
{
    QUrl out = url;
    QUrlQuery query(url);
    QUrlQuery fragment(url.fragment(QUrl::FullyEncoded));
    // Must be read before the loop, which removes the very keys this test looks for. A fragment
    // that held no link, such as a plain anchor, is then left as it was.
    const bool fragmentWasKeys = hasOpenLinkKeys(fragment);
    for (const QString &k : linkKeys()) {
        query.removeAllQueryItems(k);
        fragment.removeAllQueryItems(k);
    }
    // A null string unsets the query, so no bare "?" is left behind. "?open=x&u=y&tab=2" becomes
    // "?tab=2".
    if (query.isEmpty())
        out.setQuery(QString());
    else
        out.setQuery(query);
    if (fragmentWasKeys)
        out.setFragment(fragment.isEmpty() ? QString() : fragment.toString(QUrl::FullyEncoded), QUrl::TolerantMode);
    if (out.fragment().isEmpty())
        out.setFragment(QString());
    return out;
}

QJsonObject openLinkToJson(const OpenLinkIntent &i)
{
    // An absent value is written as JSON null, which optText reads back as absent because it is
    // not a string.
    auto opt = [](const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(); };
    return QJsonObject{{QStringLiteral("target"), i.target},     {QStringLiteral("procId"), opt(i.procId)},
                       {QStringLiteral("surgeonId"), opt(i.surgeonId)}, {QStringLiteral("uid8"), i.uid8},
                       {QStringLiteral("campaign"), opt(i.campaign)},   {QStringLiteral("at"), static_cast<double>(i.at)}};
}

std::optional<OpenLinkIntent> openLinkFromJson(const QJsonObject &o)
{
    OpenLinkIntent i;
    i.target = o.value(QStringLiteral("target")).toString();
    i.procId = optText(o.value(QStringLiteral("procId")));
    i.surgeonId = optText(o.value(QStringLiteral("surgeonId")));
    i.uid8 = o.value(QStringLiteral("uid8")).toString();
    i.campaign = optText(o.value(QStringLiteral("campaign")));
    i.at = static_cast<qint64>(o.value(QStringLiteral("at")).toDouble());
    static const QRegularExpression hex8(QStringLiteral("^[0-9a-f]{8}$"));
    // Stashed data is checked again instead of being taken as parsed. A missing "at" reads as 0
    // and is refused here, and the prefix must already be lower case.
    if (!hex8.match(i.uid8).hasMatch() || i.at <= 0)
        return std::nullopt;
    if (i.target == QLatin1String("add_attending"))
        return i;
    if (i.target == QLatin1String("surgeon") && i.surgeonId && validId(*i.surgeonId))
        return i;
    if (i.target == QLatin1String("card") && i.procId && validId(*i.procId) && (!i.surgeonId || validId(*i.surgeonId)))
        return i;
    return std::nullopt;
}

// Decides in order of age, account, then target, so an expired link does nothing even when it
// belongs to another account. SwitchFailed is not among the results.
OpenLinkPlan planOpenLink(const OpenLinkIntent &i, qint64 now, const QString &accountId, bool procedureKnown,
                          bool surgeonKnown)
{
    // A link exactly 3600000 ms old still works. One stamped in the future yields the default
    // plan, whose kind is Nothing.
    if (now - i.at > kOpenLinkMaxAgeMs || now < i.at)
        return {};
    if (i.uid8 != accountId.left(8).toLower())
        return {OpenLinkPlan::Notice, kOpenLinkOtherAccount};
    if (i.target == QLatin1String("add_attending"))
        return {OpenLinkPlan::AddAttending, {}};
    if (i.target == QLatin1String("surgeon"))
        return surgeonKnown ? OpenLinkPlan{OpenLinkPlan::Surgeon, {}} : OpenLinkPlan{OpenLinkPlan::Notice, kOpenLinkNoSurgeon};
    // The surgeon matters only when the link names one; a card link without "s" needs just a known
    // procedure.
    if (!procedureKnown || (i.surgeonId && !surgeonKnown))
        return {OpenLinkPlan::Notice, kOpenLinkNoCard};
    return {OpenLinkPlan::Card, {}};
}

QString websitePage(const QString &page, const QString &fragment)
{
    QString origin = config(cfg::productOrigin);
    // Trailing slashes go so that the join below adds exactly one; page is therefore passed
    // without a leading slash. The fragment is appended as given, without encoding.
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    QString out = origin + QLatin1Char('/') + page;
    if (!fragment.isEmpty())
        out += QLatin1Char('#') + fragment;
    return out;
}

} // namespace bc::sync
