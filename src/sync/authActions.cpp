/*
 * Runs cloud sign-in and what follows it, with outside effects going through a table of
 * replaceable functions. Password and provider sign-in both obtain an account, prefetch its
 * profile, apply the session and then do the follow-up work, where failures are only logged. A
 * provider sign-in spans two calls joined by a verifier held in memory. An e-mail link is stashed
 * and tried again on store changes until an account is signed in and the gating screens are gone,
 * and it is then used once. Coroutines here take their strings by value, because the caller's may
 * be gone after a suspension.
 */
#include "sync/authActions.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/shareState.h"
#include "store/startup.h"
#include "sync/cloudClient.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <QUuid>

namespace bc::sync {

namespace {

QString errorText(std::exception_ptr e)
{
    // The pointer must hold an exception, since rethrowing a null one is undefined; callers pass
    // std::current_exception() from inside a catch block.
    try {
        std::rethrow_exception(e);
    } catch (const bc::Error &err) {
        return err.message();
    } catch (const std::exception &err) {
        return QString::fromUtf8(err.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

store::AccountInfo accountOf(const CloudUser &u)
{
    store::AccountInfo a;
    a.id = u.id;
    a.email = u.email;
    // An empty timestamp is not copied, so the field keeps its default instead of holding an empty
    // string.
    if (!u.created_at.isEmpty())
        a.created_at = u.created_at;
    if (!u.last_sign_in_at.isEmpty())
        a.last_sign_in_at = u.last_sign_in_at;
    a.user_metadata = u.user_metadata;
    return a;
}

// A refusal of the credentials themselves (not a network failure, a paused server or a confirmation
// still missing) counts towards the throttle.
bool refusedCredentials(const bc::Error &e)
{
    // For example, a 400 counts, while a 429 or a 503 does not.
    return e.status() >= 400 && e.status() < 500 && e.status() != 429 && !isEmailNotConfirmed(e.code(), e.message());
}

} // namespace

AuthPorts cloudAuthPorts()
{
    return cloudAuthPorts(cloudClient(), resetMailClient());
}

AuthPorts cloudAuthPorts(CloudClient &client, CloudClient &mailClient)
{
    // The lambdas below keep these raw pointers, so both clients must outlive the returned ports.
    CloudClient *c = &client;
    CloudClient *mail = &mailClient;
    // openExternal, trackEvent and prefetchProfile are not filled in here. The caller has to set
    // them before building AuthActions, whose constructor requires them.
    AuthPorts p;
    p.signInWithPassword = [c](QString email, QString password) -> QCoro::Task<store::AccountInfo> {
        // The captured pointer is read before the first suspension. A lambda coroutine's captures
        // live in the lambda object, not in the coroutine frame, so using c after co_await would
        // depend on that object still existing.
        auto pending = c->signInWithPassword(email, password);
        const CloudSession session = co_await pending;
        co_return accountOf(session.user);
    };
    p.exchangeCode = [c](QString code, QString verifier) -> QCoro::Task<store::AccountInfo> {
        auto pending = c->exchangeCodeForSession(code, verifier);
        const CloudSession session = co_await pending;
        co_return accountOf(session.user);
    };
    p.sendResetMail = [mail](QString email, QString redirectTo) -> QCoro::Task<void> {
        auto pending = mail->resetPasswordForEmail(email, redirectTo);
        co_await pending;
    };
    p.resendConfirmation = [c](QString email, QString redirectTo) -> QCoro::Task<void> {
        auto pending = c->resendSignup(email, redirectTo);
        co_await pending;
    };
    p.notifySecurityAlert = [c](QJsonObject body) -> QCoro::Task<void> {
        auto pending = c->invokeFunction(QStringLiteral("notify-security-alert"), body);
        co_await pending;
    };
    p.authorizeUrl = [c](QString provider, QString redirectTo, QString challenge) {
        QUrl url(c->url() + QStringLiteral("/auth/v1/authorize"));
        QUrlQuery q;
        // QUrlQuery expects values already percent-encoded and leaves a plus sign as it is, so
        // free text is encoded before it is added.
        q.addQueryItem(QStringLiteral("provider"), QString::fromUtf8(QUrl::toPercentEncoding(provider)));
        q.addQueryItem(QStringLiteral("redirect_to"), QString::fromUtf8(QUrl::toPercentEncoding(redirectTo)));
        q.addQueryItem(QStringLiteral("code_challenge"), challenge);
        q.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("s256"));
        url.setQuery(q);
        return url.toString(QUrl::FullyEncoded);
    };
    return p;
}

QCoro::Task<std::optional<QJsonObject>> fetchCloudProfile(CloudClient &client, QString userId)
{
    RestQuery q(QStringLiteral("profiles"));
    q.select(QStringLiteral("onboarded_at,name,role,subspecialty,institution,terms_agreed_at,disclaimer_agreed_at"))
        .eq(QStringLiteral("id"), userId);
    auto pending = client.select(q);
    const QJsonArray rows = co_await pending;
    if (rows.isEmpty() || !rows.first().isObject())
        co_return std::nullopt;
    co_return rows.first().toObject();
}

QCoro::Task<void> patchCloudProfile(CloudClient &client, QString userId, QJsonObject fields)
{
    RestQuery q(QStringLiteral("profiles"));
    // This filter confines the PATCH to one account's row; without it the request would not say
    // which row to change.
    q.eq(QStringLiteral("id"), userId);
    auto pending = client.rest("PATCH", q, fields);
    co_await pending;
}

namespace {

QCoro::Task<void> revokeAtServer(CloudClient &client, QString accessToken)
{
    try {
        // The token is sent explicitly because endCloudSession has already cleared the client's
        // session by the time this runs.
        auto pending = client.request("POST", QStringLiteral("/auth/v1/logout?scope=local"), {},
                                      {{"Authorization", "Bearer " + accessToken.toUtf8()}});
        const CloudResponse r = co_await pending;
        // A 401 or 403 means the server no longer accepts the token, so nothing is left to revoke
        // and no warning is logged.
        if (r.status >= 300 && r.status != 401 && r.status != 403)
            log::warn("Bramblecrest", QStringLiteral("sign-out at the server answered %1").arg(r.status));
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("sign-out at the server failed (offline?): ") + errorText(std::current_exception()));
    }
}

} // namespace

void endCloudSession(CloudClient &client)
{
    // The session is copied before it is cleared, because the revocation still needs its access
    // token.
    const std::optional<CloudSession> session = client.session();
    client.setSession(std::nullopt);
    // The task is deliberately not awaited: a QCoro task starts at once and keeps running after
    // its handle is dropped. Nobody receives its errors, which is why revokeAtServer catches
    // everything itself. The client must stay alive until the request ends.
    if (session && !session->access_token.isEmpty())
        revokeAtServer(client, session->access_token);
}

std::optional<QJsonObject> ProfileCache::read(const QString &userId) const
{
    // Three cases stay distinct: no entry throws, an entry holding nothing means the account has
    // no row, and otherwise the row is returned.
    const auto it = rows_.constFind(userId);
    if (it == rows_.constEnd())
        throw bc::Error(QStringLiteral("The profile has not been read from the cloud yet."), QStringLiteral("NETWORK"));
    return *it;
}

void ProfileCache::put(const QString &userId, const std::optional<QJsonObject> &row)
{
    rows_.insert(userId, row);
}

void ProfileCache::merge(const QString &userId, const QJsonObject &fields)
{
    auto it = rows_.find(userId);
    // Creating an entry here would make read return a partial row as if it had been fetched, so an
    // unread or absent row is left alone.
    if (it == rows_.end() || !*it)
        return;
    for (auto f = fields.begin(); f != fields.end(); ++f)
        (*it)->insert(f.key(), f.value());
}

QStringList AuthPorts::missingRequired() const
{
    // startDemo is left out because it is optional, and so are the storage functions and
    // switchToPersonal, which the constructor fills when empty.
    QStringList missing;
    checkHook(missing, signInWithPassword, "signInWithPassword");
    checkHook(missing, exchangeCode, "exchangeCode");
    checkHook(missing, sendResetMail, "sendResetMail");
    checkHook(missing, resendConfirmation, "resendConfirmation");
    checkHook(missing, notifySecurityAlert, "notifySecurityAlert");
    checkHook(missing, authorizeUrl, "authorizeUrl");
    checkHook(missing, openExternal, "openExternal");
    checkHook(missing, trackEvent, "trackEvent");
    checkHook(missing, prefetchProfile, "prefetchProfile");
    return missing;
}

AuthActions::AuthActions(store::StoreServices &services, store::AppLifecycle &lifecycle, AuthPorts ports, QObject *parent)
    : QObject(parent), s_(services), life_(lifecycle), p_(std::move(ports))
{
    requireHooks("AuthPorts", p_.missingRequired());
    if (!p_.readLocal)
        p_.readLocal = [](const QString &k) { return localStorage().getItem(k); };
    if (!p_.writeLocal)
        p_.writeLocal = [](const QString &k, const QString &v) { localStorage().setItem(k, v); };
    if (!p_.removeLocal)
        p_.removeLocal = [](const QString &k) { localStorage().removeItem(k); };
    if (!p_.switchToPersonal)
        p_.switchToPersonal = [this](std::function<void(const std::optional<QString> &)> done) {
            life_.setActiveScope(store::ScopeRequest{}, std::move(done));
        };
    // A stashed link waits for the completion and first-case screens; it is tried again as they go.
    unsubscribe_ = s_.store.subscribe([this](const store::StoreState &next, const store::StoreState &prev) {
        if (stash_ && (next.needsProfile != prev.needsProfile || next.needsFirstCase != prev.needsFirstCase ||
                       next.isAuthenticated != prev.isAuthenticated))
            QMetaObject::invokeMethod(this, &AuthActions::applyOpenLink, Qt::QueuedConnection);
    });
}

AuthActions::~AuthActions()
{
    // The subscription captures this, so it has to end before the object does.
    if (unsubscribe_)
        unsubscribe_();
}

std::optional<QString> AuthActions::readLocal(const QString &key) const
{
    // A storage failure reads like a missing key, so callers have only the empty case to handle.
    try {
        return p_.readLocal(key);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not read %1: %2").arg(key, errorText(std::current_exception())));
        return std::nullopt;
    }
}

std::optional<QString> AuthActions::rememberedEmail() const
{
    // Only a stored "0" hides the address; a choice that was never saved counts as remembered.
    if (readLocal(kRememberMeKey) == QStringLiteral("0"))
        return std::nullopt;
    return readLocal(kRememberedEmailKey);
}

QString AuthActions::deviceId()
{
    // An empty stored value counts as missing, and a new id is then created and saved for later
    // calls.
    if (const auto id = readLocal(kDeviceIdKey); id && !id->isEmpty())
        return *id;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    p_.writeLocal(kDeviceIdKey, id);
    return id;
}

QCoro::Task<void> AuthActions::login(QString email, QString password, bool remember)
{
    const qint64 now = store::StoreServices::now();
    QList<qint64> fails = recentLoginFailures(readLocal(kLoginFailsKey).value_or(QString()), now);
    // Checked before the network call, so a throttled attempt neither reaches the server nor adds
    // another failure.
    if (const auto refusal = loginThrottleMessage(fails, now))
        throw bc::Error(*refusal, QStringLiteral("throttled"));
    store::AccountInfo user;
    try {
        auto pending = p_.signInWithPassword(email.trimmed(), password);
        user = co_await pending;
    } catch (const bc::Error &e) {
        if (refusedCredentials(e)) {
            // The clock is read again because the request may have taken a while. Other errors are
            // passed on without being counted.
            fails << store::StoreServices::now();
            p_.writeLocal(kLoginFailsKey, loginFailuresJson(fails));
        }
        throw;
    }
    p_.removeLocal(kLoginFailsKey);
    // A failed prefetch is logged inside the helper and does not stop the sign-in.
    auto prefetching = prefetchProfile(user.id);
    co_await prefetching;
    // Comes before the remember-me writes: if it throws, the error reaches the caller and the
    // stored choice stays as it was.
    life_.applyAuthSession(user);
    p_.writeLocal(kRememberMeKey, remember ? QStringLiteral("1") : QStringLiteral("0"));
    if (remember)
        p_.writeLocal(kRememberedEmailKey, email.trimmed());
    else
        p_.removeLocal(kRememberedEmailKey);
    afterSignIn(user.id, true);
}

void AuthActions::afterSignIn(const QString &userId, bool fromPassword)
{
    // The session is already applied at this point, so each step is guarded on its own and a
    // failure in one does not keep the next from running.
    try {
        life_.afterLogin(userId);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Post-login setup failed: ") + errorText(std::current_exception()));
    }
    // After a provider sign-in, a stashed link is left to the store subscription instead.
    if (fromPassword) {
        try {
            applyOpenLink();
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("Email link failed: ") + errorText(std::current_exception()));
        }
    }
    // Not awaited, so the sign-in does not wait for the mail.
    sendSecurityAlert();
}

QCoro::Task<void> AuthActions::sendSecurityAlert()
{
    try {
        // deviceId() is evaluated inside the try block as well, so a failed storage write ends in
        // the log too.
        auto pending = p_.notifySecurityAlert(
            QJsonObject{{QStringLiteral("event"), QStringLiteral("sign_in")}, {QStringLiteral("device_id"), deviceId()}});
        co_await pending;
    } catch (...) {
        // The alert is a courtesy mail; a sign-in never fails for it.
        bc::logCaught(QStringLiteral("The sign-in alert was not sent"));
    }
}

QCoro::Task<void> AuthActions::prefetchProfile(QString userId)
{
    try {
        auto pending = p_.prefetchProfile(userId);
        co_await pending;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("profile read failed (offline?): ") + errorText(std::current_exception()));
    }
}

QCoro::Task<void> AuthActions::forgotPassword(QString email)
{
    auto pending = p_.sendResetMail(email.trimmed(), websitePage(QStringLiteral("reset-password")));
    co_await pending;
}

QCoro::Task<void> AuthActions::resendConfirmation(QString email)
{
    auto pending = p_.resendConfirmation(email.trimmed(), websitePage(QStringLiteral("app")));
    co_await pending;
}

void AuthActions::openSitePage(const QString &page, const QString &fragment) const
{
    store::openExternalLink(websitePage(page, fragment));
}

bool AuthActions::startDemo()
{
    if (!p_.startDemo)
        return false;
    p_.startDemo();
    return true;
}

void AuthActions::loginWithOAuth(const QString &provider, bool remember)
{
    bool known = false;
    // The provider is checked before anything is stored, so an unknown one leaves both the
    // remember choice and a pending verifier untouched.
    for (const OAuthProvider &p : oauthProviders())
        known = known || p.id == provider;
    if (!known)
        throw bc::Error(QStringLiteral("Unsupported provider: Provider is not enabled"));
    p_.writeLocal(kRememberMeKey, remember ? QStringLiteral("1") : QStringLiteral("0"));
    // Only the challenge goes into the address, while the verifier stays in memory until the code
    // is exchanged. If the program restarts in between, the verifier is gone and the callback is
    // ignored.
    verifier_ = createCodeVerifier();
    const QString url = p_.authorizeUrl(provider, websitePage(QStringLiteral("auth-callback")), codeChallengeFor(verifier_));
    p_.openExternal(url);
}

QCoro::Task<void> AuthActions::completeOAuthLogin(QString url)
{
    // Only the exact callback address, and only while a sign-in from this device waits for it.
    if (verifier_.isEmpty() || !store::AppLifecycle::isAuthCallback(url))
        co_return;
    const QString code = QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // Taking the verifier out before the first suspension makes it single-use: the same link
    // arriving twice stops at the check above. After a failed exchange the user has to start
    // again.
    const QString verifier = std::exchange(verifier_, QString());
    store::AccountInfo user;
    try {
        auto pending = p_.exchangeCode(code, verifier);
        user = co_await pending;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("OAuth sign-in failed: ") + errorText(std::current_exception()));
        co_return;
    }
    auto prefetching = prefetchProfile(user.id);
    co_await prefetching;
    // Unlike in login, no screen is waiting for this error, so it is logged and the follow-up
    // steps are skipped.
    try {
        life_.applyAuthSession(user);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("OAuth sign-in failed: ") + errorText(std::current_exception()));
        co_return;
    }
    afterSignIn(user.id, false);
}

void AuthActions::receiveOpenLink(const QString &url)
{
    const QUrl u(url);
    const QUrlQuery keys = openLinkKeysOf(u);
    // An address without such keys leaves a link that is already waiting in place.
    if (!hasOpenLinkKeys(keys))
        return;
    // A newer link replaces the waiting one, and keys that do not parse clear it.
    stash_ = parseOpenLink(keys, store::StoreServices::now());
    if (stash_)
        applyOpenLink();
}

void AuthActions::applyOpenLink()
{
    const auto held = s_.snapshot();
    const std::optional<QString> uid = s_.userId();
    // applying_ blocks a second run while a vault switch is still under way; a link that arrives
    // meanwhile stays stashed.
    if (!stash_ || !uid || applying_)
        return;
    // The completion, shared-card and first-case screens come first.
    if (held->needsProfile || held->needsFirstCase || store::sliceOf<store::ShareState>(*held)->pendingShare)
        return;
    // Taken out before the remaining checks, so a link is used at most once: one that is
    // malformed, too old or meant for another account is dropped, not tried again.
    const OpenLinkIntent intent = *std::exchange(stash_, std::nullopt);
    // The round trip through JSON serves as validation: an intent that the parser would reject is
    // dropped.
    if (!openLinkFromJson(openLinkToJson(intent)))
        return;
    const qint64 now = store::StoreServices::now();
    // An age equal to the limit still passes.
    if (now - intent.at > kOpenLinkMaxAgeMs)
        return;
    // The link carries only the start of the account id. For example, an id beginning 3F2A9C1B-77
    // is compared as 3f2a9c1b.
    if (intent.uid8 != uid->left(8).toLower()) {
        s_.nav.setUploadNotice(kOpenLinkOtherAccount);
        return;
    }
    // Runs at once or when the vault switch reports back. It captures the intent and user id by
    // value because this function may have returned by then.
    auto finish = [this, intent, uid](const std::optional<QString> &error) {
        // Cleared first, so that every return below leaves the way open for the next link.
        applying_ = false;
        if (error) {
            s_.nav.setUploadNotice(kOpenLinkSwitchFailed);
            return;
        }
        // A fresh snapshot is needed, since the one taken earlier may show the lists from before
        // the switch.
        const auto st = s_.snapshot();
        auto has = [](const auto &list, const std::optional<QString> &id) {
            if (!id)
                return false;
            for (const auto &row : *list)
                if (row->id == *id)
                    return true;
            return false;
        };
        const OpenLinkPlan plan = planOpenLink(intent, store::StoreServices::now(), *uid, has(st->procedures, intent.procId),
                                               has(st->surgeons, intent.surgeonId));
        switch (plan.kind) {
        case OpenLinkPlan::Nothing:
            return;
        case OpenLinkPlan::Notice:
        case OpenLinkPlan::SwitchFailed:
            s_.nav.setUploadNotice(plan.notice);
            return;
        case OpenLinkPlan::AddAttending:
            s_.nav.setActiveNav(QStringLiteral("surgeons"));
            // Storing the time instead of a flag makes a later request differ from the previous
            // one.
            s_.store.set([](store::StoreState &n) { n.addSurgeonRequested = store::StoreServices::now(); });
            break;
        case OpenLinkPlan::Surgeon:
            s_.nav.setActiveNav(QStringLiteral("surgeons"));
            s_.nav.setViewedSurgeon(intent.surgeonId);
            break;
        case OpenLinkPlan::Card:
            s_.nav.setActiveNav(QStringLiteral("procedures"));
            life_.setSelectedProc(intent.procId, intent.surgeonId);
            break;
        }
        // Reached only when a page was opened; the notice and failure cases have returned above.
        p_.trackEvent(QStringLiteral("email_link_opened"),
                      QJsonObject{{QStringLiteral("campaign"), intent.campaign ? QJsonValue(*intent.campaign) : QJsonValue()},
                                  {QStringLiteral("target"), intent.target}});
    };
    // Must be set before either branch, because finish can run straight away and clears it;
    // setting it afterwards would block later links.
    applying_ = true;
    if (held->activeScope != QLatin1String("personal"))
        p_.switchToPersonal(finish);
    else
        finish(std::nullopt);
}

} // namespace bc::sync
