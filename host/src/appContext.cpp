/*
 * Collects the program's identity, link scheme, outbound origins and updater settings into one
 * AppContext, on a helper thread. The caller reads the result only after waiting for that thread
 * to end, so the two never use it at the same time. A failed build comes back as a flag, which the
 * waiting side turns into an exit.
 */
#include "appContext.h"

#include "capability.h"

#include "core/assets.h"
#include "core/config.h"
#include "core/network.h"

#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace bc::host {

AppContext buildAppContext()
{
    AppContext c;
    c.productName = QString::fromLatin1(kProductName);
    c.version = QString::fromLatin1(kProductVersion);
    c.description = QString::fromLatin1(kProductDescription);
    c.identifier = QStringLiteral("app.bramblecrest.app");
    c.deepLinkSchemes = {QString::fromLatin1(kDeepLinkScheme)};
    c.shellOpenPattern = shellOpenPattern();
    c.outboundOrigins = outboundOrigins();
    c.updateEndpoint = config(cfg::updateUrl);
    c.updatePubkey = config(cfg::updatePubkey);
    c.shippedAssetCount = int(assets::list(QStringLiteral("/")).size());
    if (!assets::exists(QStringLiteral("/index.html")))
        throw std::runtime_error("the shipped page is missing");
    return c;
}

namespace {
class ContextThread : public QThread {
public:
    AppContext result;
    bool failed = false;

protected:
    void run() override
    {
        // An exception that left run() would terminate the process before the fatal line could be
        // printed.
        try {
            result = buildAppContext();
        } catch (...) {
            failed = true;
        }
    }
};
} // namespace

AppContext buildAppContextOnThread()
{
    ContextThread thread;
    thread.setObjectName(QStringLiteral("bramblecrest-context"));
    thread.setStackSize(8388608);
    thread.start();
    // A short build may be over already, so only a thread neither running nor finished failed to
    // start.
    if (!thread.isRunning() && !thread.isFinished()) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: the system refused to start it\n");
        std::exit(101);
    }
    thread.wait();
    if (thread.failed) {
        std::fprintf(stderr, "the generated application context panicked during creation\n");
        std::exit(101);
    }
    return thread.result;
}

} // namespace bc::host
