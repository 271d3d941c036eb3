// The sidebar's plain rules: the rail entries, when the rail collapses, the account's display name,
// initials and title, the favourites badge, the texts of its questions, and which profile photo
// addresses may be shown.
#pragma once

#include "store/state.h"

#include <QString>
#include <vector>

namespace bc::shell {

enum class NavKind { Screen, External, Action };

struct NavItem {
    QString id;
    QString label;
    QString icon;
    NavKind kind = NavKind::Screen;
};

// The rail's entries in order. The "account" entry belongs to the web edition and is not listed.
const std::vector<NavItem> &navItems();

// The user's "hide menu" choice and the "shown again during this search" record.
struct MenuCollapse {
    bool userHid = false;
    bool shownDuringSearch = false;

    bool railHidden(const QString &activeNav, const QString &search) const;
    // A press of either toggle.
    void toggle(const QString &activeNav, const QString &search);
    // The search text changed: the first non-blank character typed into an empty search starts a new
    // search, which collapses the rail again.
    void searchChanged(const QString &before, const QString &after);
};

// The account's trimmed name, else its e-mail address before the at sign in upper case, else "USER".
QString userDisplayName(const store::AuthUser *user);
// First letters of the first two words, upper case; "?" when there are none.
QString userInitials(const QString &displayName);
// "Dr. " and the last word of the account's name, else the display name.
QString userTitle(const store::AuthUser *user);

// Favourites whose procedure still exists.
int favouriteCount(const std::vector<store::Rec<store::FavoriteRef>> &favorites,
                   const std::vector<store::Rec<db::Procedure>> &procedures);

// A name cut to 22 characters and "…" for a menu header.
QString menuHeaderName(const QString &name);

// The delete question: "Delete "<name>"? This cannot be undone." or, for a specialty with
// procedures, "Delete "<name>" and its <n> procedure(s)? This cannot be undone.".
QString deleteQuestion(const QString &name, int procedureCount);

// The number of procedures a specialty delete takes: the store's ids united with the cloud's.
int unionCount(const QStringList &local, const QStringList &cloud);

// A profile photo source is shown only when it is a file under the app data folder (after resolving
// "." / ".." and links) or a signed storage address of the configured cloud.
bool isAllowedPhotoSource(const QString &source, const QString &appDataDir, const QString &cloudUrl);

} // namespace bc::shell
