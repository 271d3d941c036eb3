// Signing in and out of the cloud account: password sign-in with its throttle and remember-me
// choice, reset and confirmation mail, identity-provider sign-in through the system browser and the
// deep link back, the security alert, and the e-mail open-links applied once the account is ready.
#pragma once

#include "store/derived.h"
#include "sync/authRules.h"

#include <QObject>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <optional>
#include <functional>

namespace bc::store {
class StoreServices;
class AppLifecycle;
} // namespace bc::store

namespace bc::sync {

// Every member but startDemo is required or defaults to the program's own (the device storage and the
// switch to the personal vault): building the actions without one stops the program.
struct AuthPorts {
    // Cloud calls; failures throw bc::Error with the cloud's code and message.
    std::function<QCoro::Task<store::AccountInfo>(QString email, QString password)> signInWithPassword;
    std::function<QCoro::Task<store::AccountInfo>(QString code, QString verifier)> exchangeCode;
    std::function<QCoro::Task<void>(QString email, QString redirectTo)> sendResetMail;
    std::function<QCoro::Task<void>(QString email, QString redirectTo)> resendConfirmation;
    std::function<QCoro::Task<void>(QJsonObject body)> notifySecurityAlert;
    // The provider's sign-in address (never fetched by the program: it is opened in the browser).
    std::function<QString(QString provider, QString redirectTo, QString challenge)> authorizeUrl;
    std::function<void(QString url)> openExternal;
    // Starts the program's demo on its in-memory vault (none: this program has no demo).
    std::function<void()> startDemo;
    // Device storage (defaults: the program's local storage) and process-lifetime storage.
    std::function<std::optional<QString>(const QString &key)> readLocal;
    std::function<void(const QString &key, const QString &value)> writeLocal;
    std::function<void(const QString &key)> removeLocal;
    // Switches to the personal vault; done gets the refusal text, if any.
    std::function<void(std::function<void(const std::optional<QString> &error)> done)> switchToPersonal;
    std::function<void(const QString &event, const QJsonObject &properties)> trackEvent;
    // Reads the account's profile row ahead of applying a sign-in (the start-up's own read is
    // synchronous and answers from what this fetched). Failures are logged; the device's copy serves.
    std::function<QCoro::Task<void>(QString userId)> prefetchProfile;

    // The names of the required members left empty.
    QStringList missingRequired() const;
};

class CloudClient;

// The ports on the shared cloud client and the program's storage.
AuthPorts cloudAuthPorts();
// The same on the given clients (the reset mail goes through a client that keeps no session).
AuthPorts cloudAuthPorts(CloudClient &client, CloudClient &mailClient);

// The account's profile row on the cloud: none when the account has none.
QCoro::Task<std::optional<QJsonObject>> fetchCloudProfile(CloudClient &client, QString userId);
// Writes fields of the account's profile row (the row is made at sign-up).
QCoro::Task<void> patchCloudProfile(CloudClient &client, QString userId, QJsonObject fields);
// Ends the client's session on this device at once and revokes it at the server in the background
// (offline, the server lets it expire); a failure is logged, never shown.
void endCloudSession(CloudClient &client);

// Profile rows read from the cloud during this run. The start-up reads the profile synchronously, so
// the program fetches it ahead (before a sign-in is applied, in the background after a restore).
class ProfileCache {
public:
    // The row fetched this run (none: the account has no row). Throws when none was fetched yet, so the
    // start-up falls back to the device's copy.
    std::optional<QJsonObject> read(const QString &userId) const;
    void put(const QString &userId, const std::optional<QJsonObject> &row);
    // Keeps a written change in the fetched row, if there is one.
    void merge(const QString &userId, const QJsonObject &fields);

private:
    QHash<QString, std::optional<QJsonObject>> rows_;
};

class AuthActions : public QObject {
    Q_OBJECT
public:
    AuthActions(store::StoreServices &services, store::AppLifecycle &lifecycle, AuthPorts ports, QObject *parent = nullptr);
    ~AuthActions() override;

    // Each throws bc::Error with the text the sign-in screen shows.
    QCoro::Task<void> login(QString email, QString password, bool remember = true);
    QCoro::Task<void> forgotPassword(QString email);
    QCoro::Task<void> resendConfirmation(QString email);
    // Opens the provider's sign-in page in the system browser; the code comes back by deep link.
    void loginWithOAuth(const QString &provider, bool remember = true);
    // True while a provider sign-in started here waits for its deep link.
    bool oauthPending() const { return !verifier_.isEmpty(); }
    // Completes a provider sign-in from the deep link (logged, never thrown).
    QCoro::Task<void> completeOAuthLogin(QString url);

    // A link with open-link keys (deep link or command line): stashed, then applied when the account is ready.
    void receiveOpenLink(const QString &url);
    // Applies the stashed link when someone is signed in and no gating screen is in the way.
    void applyOpenLink();

    // A page of the product's web site ("signup", "support", "about" with a section), opened outside
    // the program; when it cannot be opened the user is told so with its address, never thrown at.
    void openSitePage(const QString &page, const QString &fragment = {}) const;
    // Starts the demo inside the program; false when there is none.
    bool startDemo();

    QString deviceId();
    std::optional<QString> rememberedEmail() const;

private:
    void afterSignIn(const QString &userId, bool fromPassword);
    QCoro::Task<void> sendSecurityAlert();
    QCoro::Task<void> prefetchProfile(QString userId);
    std::optional<QString> readLocal(const QString &key) const;

    store::StoreServices &s_;
    store::AppLifecycle &life_;
    AuthPorts p_;
    QString verifier_;
    // The stashed open-link (process memory only).
    std::optional<OpenLinkIntent> stash_;
    std::function<void()> unsubscribe_;
    bool applying_ = false;
};

} // namespace bc::sync
