/*
 * Sends questions, error messages and outgoing links to one dialog service, the host's unless
 * another is installed. Link text goes through normalizeExternalUrl first, which turns bare DOIs
 * and host names into addresses. When the host is absent or its dialog throws, a question counts
 * as declined and a message ends up in the log.
 */
#include "store/dialogs.h"

#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"

#include <QRegularExpression>
#include <QUrl>

namespace bc::store {

namespace {

DialogService *g_override = nullptr;


// The DOI resolver's https origin, a setting with its public default.
QString doiResolver()
{
    QString base = bc::config(bc::cfg::doiResolverUrl).trimmed();
    // The caller puts its own slash between this and the DOI.
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}


} // namespace

DialogService &dialogService()
{
    // Looked up on each call, so a change of service takes effect at once. The installed object
    // has to live until it is replaced.
    if (g_override)
        return *g_override;
    static HostDialogService host;
    return host;
}

void setDialogService(DialogService *service) { g_override = service; }

bool HostDialogService::confirm(const QString &message, const QString &title)
{
    if (auto *host = bc::Host::instance()) {
        try {
            return host->ask(title, message, QStringLiteral("OK"), QStringLiteral("Cancel"), bc::MessageKind::Warning);
        } catch (const std::exception &e) {
            bc::log::warn("Bramblecrest", QStringLiteral("confirm dialog failed: ") + errorText(e));
        }
    }
    // Without the host's dialog nobody can answer: the question counts as declined.
    bc::log::warn("Bramblecrest", QStringLiteral("no dialog to ask: ") + title);
    return false;
}

void HostDialogService::message(const QString &message, const QString &title)
{
    if (auto *host = bc::Host::instance()) {
        try {
            host->message(title, message, bc::MessageKind::Error);
            // Only a box that was shown ends here; after a failure the text still goes to the log
            // below.
            return;
        } catch (const std::exception &e) {
            bc::log::warn("Bramblecrest", QStringLiteral("message dialog failed: ") + errorText(e));
        }
    }
    bc::log::warn("Bramblecrest", title + QStringLiteral(": ") + message);
}

void HostDialogService::openExternal(const QString &url)
{
    auto *host = bc::Host::instance();
    if (!host) {
        bc::log::warn("Bramblecrest", QStringLiteral("Could not open link: no host"));
        return;
    }
    // The host tells the user when the link cannot be opened, with the address to copy.
    host->openLink(url);
}

bool confirmDialog(const QString &message, const QString &title) { return dialogService().confirm(message, title); }

void messageDialog(const QString &message, const QString &title) { dialogService().message(message, title); }

QString normalizeExternalUrl(const QString &text)
{
    if (text.isEmpty())
        return text;
    const QString t = text.trimmed();
    if (t.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        t.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return t;
    const QString resolver = doiResolver();
    const QString resolverHost = QUrl(resolver).host();
    // Without the first test an empty host would leave a lone slash to match.
    if (!resolverHost.isEmpty() && t.startsWith(resolverHost + u'/', Qt::CaseInsensitive))
        return QStringLiteral("https://") + t;
    // Four digits are needed after "10.": "10.1234/abc" goes to the resolver, while "10.12/abc"
    // falls through and gets only the https prefix.
    static const QRegularExpression bareDoi(QStringLiteral("^10\\.\\d{4}"));
    if (bareDoi.match(t).hasMatch())
        return resolver + u'/' + t;
    return QStringLiteral("https://") + t;
}

void openExternalLink(const QString &text)
{
    if (text.isEmpty())
        return;
    dialogService().openExternal(normalizeExternalUrl(text));
}

} // namespace bc::store
