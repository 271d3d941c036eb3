// The rules of signing in that need no network: the failed-attempt throttle, the e-mail open-links
// (parse, stash form and what applying one does), the account-completion form's checks, and the
// product website's page addresses.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <optional>

namespace bc::sync {

// ---- Failed password sign-ins ------------------------------------------------------------------
inline constexpr qint64 kLoginFailWindowMs = 900000;
inline constexpr int kLoginFailLimit = 5;
inline const QString kLoginFailsKey = QStringLiteral("bramblecrest_login_fails");
inline const QString kRememberMeKey = QStringLiteral("bramblecrest_remember_me");
inline const QString kRememberedEmailKey = QStringLiteral("bramblecrest_remembered_email");
inline const QString kDeviceIdKey = QStringLiteral("bramblecrest_device_id");

// The stored failure times that lie inside the window (a broken list reads as none).
QList<qint64> recentLoginFailures(const QString &storedJson, qint64 now);
QString loginFailuresJson(const QList<qint64> &times);
// The refusal text when the failures inside the window reach the limit, else none.
std::optional<QString> loginThrottleMessage(const QList<qint64> &failures, qint64 now);
// True when a sign-in failure says the e-mail is not confirmed yet.
bool isEmailNotConfirmed(const QString &code, const QString &message);

// ---- Identity providers and the account form ---------------------------------------------------
struct OAuthProvider {
    QString id;
    QString label;
};
const QList<OAuthProvider> &oauthProviders();
const QStringList &profileRoles();
const QStringList &profileSubspecialties();

struct ProfileForm {
    QString firstName;
    QString lastName;
    QString role;
    QString subspecialty;
    QString institution;
    bool consentOnFile = false;
    bool termsAgreed = false;
    bool disclaimerAgreed = false;
};
struct FormProblem {
    QString field; // "firstName", "lastName", "role", "terms", "disclaimer"
    QString message;
};
// The first failing check, in the form's order.
std::optional<FormProblem> validateProfileForm(const ProfileForm &form);
// The draft name split at its last blank: {first, last}.
std::pair<QString, QString> splitDraftName(const QString &name);

// ---- E-mail open-links ---------------------------------------------------------------------------
inline constexpr qint64 kOpenLinkMaxAgeMs = 3600000;
inline const QString kOpenLinkStashKey = QStringLiteral("brcr_open_link");

struct OpenLinkIntent {
    QString target; // "card", "surgeon" or "add_attending"
    std::optional<QString> procId;
    std::optional<QString> surgeonId;
    QString uid8;
    std::optional<QString> campaign; // "sunday" or none
    qint64 at = 0;
    bool operator==(const OpenLinkIntent &) const = default;
};

// True when the keys hold any of "open", "s", "do".
bool hasOpenLinkKeys(const QUrlQuery &keys);
// The intent the keys describe, or none when they are not a valid link.
std::optional<OpenLinkIntent> parseOpenLink(const QUrlQuery &keys, qint64 now);
// The keys of an address (its fragment when that holds a link, else its query).
QUrlQuery openLinkKeysOf(const QUrl &url);
// The address without the link's keys (other keys stay).
QUrl withoutOpenLinkKeys(const QUrl &url);
QJsonObject openLinkToJson(const OpenLinkIntent &intent);
std::optional<OpenLinkIntent> openLinkFromJson(const QJsonObject &o);

struct OpenLinkPlan {
    enum Kind { Nothing, Notice, SwitchFailed, AddAttending, Surgeon, Card };
    Kind kind = Nothing;
    QString notice;
};
// What a stashed link does for the signed-in account, once the vault is personal.
OpenLinkPlan planOpenLink(const OpenLinkIntent &intent, qint64 now, const QString &accountId, bool procedureKnown,
                          bool surgeonKnown);
inline const QString kOpenLinkOtherAccount = QStringLiteral("This link is for a different account.");
inline const QString kOpenLinkSwitchFailed = QStringLiteral("Couldn't open that link. Try it again in a moment.");
inline const QString kOpenLinkNoSurgeon = QStringLiteral("Couldn't find that attending in your vault.");
inline const QString kOpenLinkNoCard = QStringLiteral("Couldn't find that card in your vault.");

// ---- The product website -------------------------------------------------------------------------
// An address on the product website (the "product_origin" setting) for one of its pages: "auth-callback",
// "reset-password", "app", "signup", "support", "about".
QString websitePage(const QString &page, const QString &fragment = {});

} // namespace bc::sync
