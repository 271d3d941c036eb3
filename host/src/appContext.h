// The application context: identity, the one window's settings, the content policy's origins, the
// deep-link scheme and the updater's endpoint and key. Built once at start on a thread of its own
// (8 MiB stack) while the main thread waits.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

namespace bc::host {

struct WindowConfig {
    QString label = QStringLiteral("main");
    QString title = QStringLiteral("Bramblecrest");
    QSize size{1400, 900};
    QSize minimumSize{1024, 700};
    bool dropEnabled = true;
    double zoomStep = 0.2;
    double zoomMin = 0.2;
    double zoomMax = 10.0;
};

struct AppContext {
    QString productName;
    QString version;
    QString description;
    QString identifier;
    WindowConfig window;
    QStringList deepLinkSchemes;
    QString shellOpenPattern;
    QStringList outboundOrigins;
    QString updateEndpoint;
    QString updatePubkey;
    int shippedAssetCount = 0;
};

AppContext buildAppContext();

// Builds the context on a thread with an 8 MiB stack and waits for it. On failure prints the one
// fatal line to standard error and exits with status 101.
AppContext buildAppContextOnThread();

} // namespace bc::host
