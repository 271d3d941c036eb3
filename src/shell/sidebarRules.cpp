/*
 * Small rules the sidebar asks for, nearly all pure functions of their arguments. The exception is
 * MenuCollapse, which keeps two flags between calls: railHidden reads them, toggle changes them on
 * a press, and searchChanged resets one when a new search starts. The account texts build on each
 * other, with the title falling back to the display name. The photo check treats web addresses and
 * local files as separate cases and refuses whatever fits neither.
 */
#include "shell/sidebarRules.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

namespace bc::shell {

const std::vector<NavItem> &navItems()
{
    // The id is what code compares and the label is what the user reads; they can differ, as with
    // "files" and "Templates".
    static const std::vector<NavItem> items = {
        {QStringLiteral("procedures"), QStringLiteral("Procedures"), QStringLiteral("☰"), NavKind::Screen},
        {QStringLiteral("surgeons"), QStringLiteral("Surgeons"), QStringLiteral("☺"), NavKind::Screen},
        {QStringLiteral("evidence"), QStringLiteral("Evidence"), QStringLiteral("§"), NavKind::Screen},
        {QStringLiteral("videos"), QStringLiteral("Videos"), QStringLiteral("▶"), NavKind::Screen},
        {QStringLiteral("favorites"), QStringLiteral("Favorites"), QStringLiteral("★"), NavKind::Screen},
        {QStringLiteral("notes"), QStringLiteral("Notes"), QStringLiteral("✎"), NavKind::Screen},
        {QStringLiteral("files"), QStringLiteral("Templates"), QStringLiteral("▤"), NavKind::Screen},
        {QStringLiteral("links"), QStringLiteral("Links"), QStringLiteral("↗"), NavKind::Screen},
        {QStringLiteral("settings"), QStringLiteral("Settings"), QStringLiteral("⚙"), NavKind::Screen},
        {QStringLiteral("import_op"), QStringLiteral("Import Op Report"), QStringLiteral("⇪"), NavKind::Action},
    };
    return items;
}

namespace {
bool blank(const QString &s) { return s.trimmed().isEmpty(); }
} // namespace

bool MenuCollapse::railHidden(const QString &activeNav, const QString &search) const
{
    // The user's own choice wins on every screen. The automatic collapse applies only on
    // "procedures" with search text, until the user brings the rail back.
    if (userHid)
        return true;
    return activeNav == QLatin1String("procedures") && !blank(search) && !shownDuringSearch;
}

void MenuCollapse::toggle(const QString &activeNav, const QString &search)
{
    // The press acts on what is visible, not on userHid alone. If a search for "kn" collapsed the
    // rail, clearing userHid would not bring it back, so shownDuringSearch is set as well. Without
    // a search that flag is left alone.
    if (railHidden(activeNav, search)) {
        userHid = false;
        if (activeNav == QLatin1String("procedures") && !blank(search))
            shownDuringSearch = true;
        return;
    }
    userHid = true;
}

void MenuCollapse::searchChanged(const QString &before, const QString &after)
{
    // Going from "k" to "kn" keeps the rail as the user set it; only going from blank to non-blank
    // forgets that it was shown.
    if (blank(before) && !blank(after))
        shownDuringSearch = false;
}

QString userDisplayName(const store::AuthUser *user)
{
    if (!user)
        return QStringLiteral("USER");
    const QString name = user->name.trimmed();
    if (!name.isEmpty())
        return name;
    const QString local = user->email.section(QLatin1Char('@'), 0, 0).trimmed();
    if (!local.isEmpty())
        return local.toUpper();
    return QStringLiteral("USER");
}

QString userInitials(const QString &displayName)
{
    const QStringList words = displayName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString out;
    // "Anna Maria Berg" gives "AM", and the single word "USER" gives "U".
    for (int i = 0; i < words.size() && i < 2; ++i)
        out += words[i].left(1).toUpper();
    return out.isEmpty() ? QStringLiteral("?") : out;
}

QString userTitle(const store::AuthUser *user)
{
    // A null user and a blank name both leave words empty and take the display name, so "Anna
    // Berg" becomes "Dr. Berg" and no account becomes "Dr. USER".
    const QStringList words = user ? user->name.split(QLatin1Char(' '), Qt::SkipEmptyParts) : QStringList();
    return QStringLiteral("Dr. ") + (words.isEmpty() ? userDisplayName(user) : words.last());
}

int favouriteCount(const std::vector<store::Rec<store::FavoriteRef>> &favorites,
                   const std::vector<store::Rec<db::Procedure>> &procedures)
{
    // Collecting the ids first makes each favourite one hash lookup. Two favourites for the same
    // procedure count twice.
    QSet<QString> ids;
    for (const auto &p : procedures)
        ids.insert(p->id);
    int n = 0;
    for (const auto &f : favorites)
        n += ids.contains(f->procId) ? 1 : 0;
    return n;
}

QString menuHeaderName(const QString &name)
{
    // A name of exactly 22 characters stays whole; one of 23 loses its last character and gains
    // the ellipsis.
    return name.size() > 22 ? name.left(22) + QStringLiteral("…") : name;
}

QString deleteQuestion(const QString &name, int procedureCount)
{
    const QString quoted = QStringLiteral("\"%1\"").arg(name);
    // Zero or a negative count gives the short question, so the plural choice below starts at 1.
    if (procedureCount <= 0)
        return QStringLiteral("Delete %1? This cannot be undone.").arg(quoted);
    return QStringLiteral("Delete %1 and its %2 %3? This cannot be undone.")
        .arg(quoted)
        .arg(procedureCount)
        .arg(procedureCount == 1 ? QStringLiteral("procedure") : QStringLiteral("procedures"));
}

int unionCount(const QStringList &local, const QStringList &cloud)
{
    // An id present on both sides counts once: a, b locally and b, c in the cloud give 3.
    QSet<QString> all(local.begin(), local.end());
    for (const QString &id : cloud)
        all.insert(id);
    return int(all.size());
}

bool isAllowedPhotoSource(const QString &source, const QString &appDataDir, const QString &cloudUrl)
{
    if (source.trimmed().isEmpty())
        return false;
    const QUrl url(source);
    const QString scheme = url.scheme().toLower();
    // A Windows path such as "C:/x.png" parses with the scheme "c", so it passes over this branch
    // and reaches the file check.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        const QUrl cloud(cloudUrl);
        // Without a configured cloud address, no web source is accepted.
        if (cloudUrl.isEmpty() || !cloud.isValid())
            return false;
        // Filling in the default port makes an address without a port equal to one that spells out
        // 443 for https or 80 for http.
        const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
        // The path must already be in normal form. Otherwise ".." segments could satisfy the
        // prefix test and still lead outside that folder.
        return url.adjusted(QUrl::NormalizePathSegments).path() == url.path() && url.scheme() == cloud.scheme() && url.host() == cloud.host() &&
               url.port(defaultPort) == cloud.port(defaultPort) &&
               url.path().startsWith(QStringLiteral("/storage/v1/object/sign/")) &&
               url.hasQuery();
    }
    if (appDataDir.isEmpty() || !QDir::isAbsolutePath(source))
        return false;
    // canonicalFilePath follows links and returns an empty text for a path that does not exist, so
    // a missing file or folder is refused below.
    const QString root = QFileInfo(appDataDir).canonicalFilePath();
    const QString file = QFileInfo(source).canonicalFilePath();
    if (root.isEmpty() || file.isEmpty())
        return false;
    // The added slash keeps a sibling out: with the root "/data/app", "/data/app2/x.png" does not
    // match. The folder itself does not match either.
    return file.startsWith(root + QLatin1Char('/'));
}

} // namespace bc::shell
