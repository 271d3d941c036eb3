// What telemetry may carry, as pure functions usable without any service: the allow-list of product
// events and their values, the scrubbing of crash reports and breadcrumbs, and the text helpers that
// keep addresses, file paths, e-mail addresses and quoted text out of everything sent.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

namespace bc::telemetry {

// Event name -> allowed property -> allowed values.
using AllowedProperties = std::map<QString, QStringList>;
extern const std::map<QString, AllowedProperties> ANALYTICS_EVENTS;

// System events of the analytics service that may pass the filter.
extern const QStringList kSystemEvents;

inline constexpr int kTextLimit = 200;

// Property names whose values are addresses: ending in "url", "referrer" or "href", ignoring case.
bool isUrlLikeName(const QString &name);
// An account id in the 8-4-4-4-12 hexadecimal form, ignoring case.
bool isAccountUuid(const QString &id);

// The text up to the first "?" or "#".
QString stripUrlQuery(const QString &text);
QJsonValue stripUrlQuery(const QJsonValue &value); // non-text values unchanged
// The leading "<scheme>://<host>" (without any user part), else "[relative]".
QString urlOrigin(const QString &text);
QJsonValue urlOrigin(const QJsonValue &value);
// Addresses become their origin + "/[path]", file paths "[path]", e-mail addresses "[email]", text in
// double quotes "[text]"; the result is cut to kTextLimit characters.
QString scrubTelemetryText(const QString &text);
QJsonValue scrubTelemetryText(const QJsonValue &value);

// The properties of an own event that are allowed, each only with an allowed value; empty for an
// event not on the list.
QJsonObject allowedEventProperties(const QString &event, const QJsonObject &properties);
// The event to send ({event, properties, uuid, timestamp}), or none to drop it.
std::optional<QJsonObject> filterAnalyticsEvent(const QJsonValue &event);

// The breadcrumb to keep, or none to drop it.
std::optional<QJsonObject> scrubBreadcrumb(const QJsonValue &crumb);
// A crash event with its request, user, texts and breadcrumbs scrubbed.
QJsonObject scrubCrashEvent(const QJsonObject &event);

// ---- Keys and configurations ---------------------------------------------------------------------

// The analytics project key: a 4-character vendor prefix and 44 letters and digits.
bool analyticsKeyWellFormed(const QString &key);

// The crash-report DSN: https://<32 hex public key>@<ingest host>/<16-digit project id>.
struct CrashDsn {
    QString publicKey;
    QString host;
    QString projectId;
};
std::optional<CrashDsn> parseCrashDsn(const QString &dsn);

struct AnalyticsConfig {
    QString apiHost;                     // <product origin>/ingest
    bool personProfilesIdentifiedOnly = true;
    // Nothing is captured automatically, nothing is recorded, no outside script is loaded.
    bool autocapture = false;
    bool capturePageview = false;
    bool capturePageleave = false;
    bool captureExceptions = false;
    bool sessionRecording = false;
    bool surveys = false;
};
AnalyticsConfig analyticsConfig();

struct CrashReportConfig {
    QString dsn;
    QString environment; // "desktop"
    QString release;     // bramblecrest@<version>
    bool sendDefaultPii = false;
    double tracesSampleRate = 0.0;
    double replaysSessionSampleRate = 0.0;
    double replaysOnErrorSampleRate = 1.0;
    QRegularExpression ignoreErrors;
};
CrashReportConfig crashReportConfig(const QString &dsn);
// Whether a message matches the configuration's ignore pattern.
bool crashMessageIgnored(const CrashReportConfig &config, const QString &message);

} // namespace bc::telemetry
