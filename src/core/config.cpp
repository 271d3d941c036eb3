/*
 * Settings are looked up by key in three layers: an override set in the process, then an
 * environment variable, then a default that is mostly fixed at build time. The data folder builds
 * on this lookup and falls back to the platform's location when the setting is empty.
 */
#include "core/config.h"

#include "bc_build_config.h"

#include <QDir>
#include <QHash>
#include <QStandardPaths>

namespace bc {

namespace {

// A static inside the function is built on first use, so a lookup during static initialization
// elsewhere still finds a valid map.
QHash<QString, QString> &overrides()
{
    static QHash<QString, QString> map;
    return map;
}

// The table is built once, on the first call that gets this far. The guide and account addresses
// are joined to the product origin as literals, so overriding the origin at run time does not move
// them. A key that is not listed gives an empty string.
QString defaultFor(const QString &key)
{
    static const QHash<QString, QString> defaults = {
        {cfg::cloudUrl, QStringLiteral(BC_DEFAULT_CLOUD_URL)},
        {cfg::cloudAnonKey, QStringLiteral(BC_DEFAULT_CLOUD_ANON_KEY)},
        {cfg::anthropicUrl, QStringLiteral(BC_DEFAULT_ANTHROPIC_URL)},
        {cfg::updateUrl, QStringLiteral(BC_DEFAULT_UPDATE_URL)},
        {cfg::updatePubkey, QStringLiteral(BC_DEFAULT_UPDATE_PUBKEY)},
        {cfg::productOrigin, QStringLiteral(BC_DEFAULT_PRODUCT_ORIGIN)},
        {cfg::ncbiUrl, QStringLiteral(BC_DEFAULT_NCBI_URL)},
        {cfg::crossrefUrl, QStringLiteral(BC_DEFAULT_CROSSREF_URL)},
        {cfg::geminiUrl, QStringLiteral(BC_DEFAULT_GEMINI_URL)},
        {cfg::crashReportUrl, QStringLiteral(BC_DEFAULT_CRASH_REPORT_URL)},
        {cfg::doiResolverUrl, QStringLiteral("https://doi.org")},
        {cfg::pubmedSiteUrl, QStringLiteral("https://pubmed.ncbi.nlm.nih.gov")},
        {cfg::pmcSiteUrl, QStringLiteral("https://www.ncbi.nlm.nih.gov/pmc/articles")},
        {cfg::dataDir, QString()},
        {cfg::instanceName, QStringLiteral("bramblecrest-single-instance")},
        {cfg::analyticsKey, QStringLiteral(BC_DEFAULT_ANALYTICS_KEY)},
        {cfg::crashReportDsn, QStringLiteral(BC_DEFAULT_CRASH_REPORT_DSN)},
        {cfg::developmentBuild, QStringLiteral(BC_DEFAULT_DEVELOPMENT_BUILD)},
        {cfg::telemetryInDevelopment, QString()},
        {cfg::cmsUrl, QStringLiteral("https://www.cms.gov")},
        {cfg::videoOrigins, QStringLiteral("https://www.youtube.com,https://youtube.com,https://m.youtube.com,"
                                           "https://youtu.be,https://consent.youtube.com")},
        {cfg::openEvidenceUrl, QStringLiteral("https://www.openevidence.com/")},
        {cfg::aiStudioKeyUrl, QStringLiteral("https://aistudio.google.com/app/apikey")},
        {cfg::helpGuideUrl, QStringLiteral(BC_DEFAULT_PRODUCT_ORIGIN "/guide")},
        {cfg::anthropicKeysUrl, QStringLiteral("https://console.anthropic.com/settings/keys")},
        {cfg::accountPageUrl, QStringLiteral(BC_DEFAULT_PRODUCT_ORIGIN "/account")},
        {cfg::faviconUrl, QStringLiteral("https://www.google.com/s2/favicons")},
        {cfg::faviconImageOrigins, QStringLiteral("https://*.gstatic.com")},
        // What the YouTube, privacy-enhanced YouTube and Vimeo players load their frames, scripts,
        // pictures and streams from; advertising and tracking hosts are left out on purpose.
        {cfg::videoResourceOrigins, QStringLiteral("https://*.youtube.com,https://www.youtube-nocookie.com,https://*.ytimg.com,"
                                                   "https://*.googlevideo.com,https://*.ggpht.com,https://*.gstatic.com,"
                                                   "https://fonts.googleapis.com,https://www.google.com,https://player.vimeo.com,"
                                                   "https://*.vimeocdn.com")},
    };
    return defaults.value(key);
}

} // namespace

QString config(const char *key)
{
    const QString k = QString::fromLatin1(key);
    auto it = overrides().constFind(k);
    // The iterator tells an override that is set to an empty string from no override at all: the
    // first wins and is returned as empty.
    if (it != overrides().constEnd())
        return *it;
    // A key "some_key" is read from BRAMBLECREST_SOME_KEY. Unlike an override, a variable that is
    // set but empty counts as absent and the default applies.
    const QByteArray env = qgetenv(("BRAMBLECREST_" + k.toUpper()).toLatin1().constData());
    if (!env.isEmpty())
        return QString::fromUtf8(env);
    return defaultFor(k);
}

void setConfigOverride(const char *key, const QString &value) { overrides().insert(QString::fromLatin1(key), value); }
void clearConfigOverrides() { overrides().clear(); }

// Tries the setting, then Qt's local data location, then a folder under the home directory, and
// takes the first that is not empty.
QString appDataDir()
{
    QString dir = config(cfg::dataDir);
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.local/share/bramblecrest");
    // The folder is made before its canonical path is asked for, since that path is empty for a
    // folder that does not exist. If it could not be made, the cleaned path is returned instead,
    // with links unresolved.
    QDir().mkpath(dir);
    return QDir(dir).canonicalPath().isEmpty() ? QDir::cleanPath(dir) : QDir(dir).canonicalPath();
}

} // namespace bc
