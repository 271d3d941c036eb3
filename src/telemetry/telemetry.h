// Crash reports and a short allow-list of product events, each sent to its service only when the
// build (or the environment) names that service's key. Off by default: with a key empty its service
// never starts and makes no request. Nothing personal is sent: the only identity is the account's
// UUID, and every text passes the filters of telemetryFilters.h. Telemetry never throws; a failure
// is logged and otherwise silent.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class QObject;

namespace bc::store {
class Store;
}

namespace bc::telemetry {

// The values telemetry starts from (by default the program's settings).
struct TelemetryEnv {
    QString analyticsKey;
    QString crashDsn;
    bool developmentBuild = false;
    QString developmentSwitch; // "1" lets a development build report
};
TelemetryEnv telemetryEnvFromSettings();

// The keys that count: both empty in a development build without the switch; otherwise each trimmed,
// and empty when it is not in its form (logged once, without the key).
struct TelemetryKeys {
    QString analyticsKey;
    QString crashDsn;
};
TelemetryKeys effectiveKeys(const TelemetryEnv &env);

struct TelemetryStarted {
    bool analytics = false;
    bool crashReports = false;
    bool operator==(const TelemetryStarted &) const = default;
};

// Starts the services whose keys are set, once (once either runs, later calls return its flags), and
// follows the store's account: a sign-in identifies the account's UUID in both services (other ids
// are ignored), a sign-out starts a new anonymous identity. store may be null.
TelemetryStarted initTelemetry(const TelemetryEnv &env, store::Store *store);
TelemetryStarted telemetryStarted();

// Sends one allowed event with its allowed properties; anything else is dropped.
void trackEvent(const QString &name, const QJsonObject &properties = {});
// Reports a failure caught by the root's last line of defence, with the trail of screens it was in.
void captureBoundaryError(const QString &error, const QStringList &screenTrail);

// The screens an object was drawn in, outermost first: the class names of the program's own widgets
// from the window down to it (no texts, no names a user typed).
QStringList screenTrailOf(const QObject *receiver);

// The distinct id events carry now (empty when analytics did not start).
QString currentDistinctId();

// Stops both services and forgets their state (at the program's end, and between tests).
void stopTelemetry();

} // namespace bc::telemetry
