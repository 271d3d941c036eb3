// Values derived from the state and the device: paused card slices, first sign-in and web sign-up
// consent tests, and the pure rules of the favourites list (parse, filter, toggle, JSON form).
#pragma once

#include "store/state.h"

#include <QJsonObject>
#include <functional>

namespace bc::store {

// The slices of _cardReadFailed when it names the card whose content is in the store, else none.
std::vector<CardSlice> cardPausedSlices(const StoreState &s);

// The account as the sign-in reports it.
struct AccountInfo {
    QString id;
    QString email;
    OptText created_at;
    OptText last_sign_in_at;
    QJsonObject user_metadata;
};

// Device key/value access (local storage) for the tests below.
using ReadLocal = std::function<OptText(const QString &key)>;
using RemoveLocal = std::function<void(const QString &key)>;

// Parses an ISO 8601 time (with or without fractions and zone); none when it does not parse.
std::optional<qint64> parseIsoMs(const QString &text);

// Created and last signed in less than a day apart, and the first-case screen not yet marked seen.
bool isFirstEverSignIn(const AccountInfo &user, const ReadLocal &readLocal);

struct SignupDetails {
    QString agreedAt;
    QString role;
    bool operator==(const SignupDetails &) const = default;
};
// Consent given on the product's web sign-up page: from the account's metadata, else from the
// device's pending-consent stash (removed when used). None otherwise.
std::optional<SignupDetails> websiteSignupDetails(const AccountInfo &user, const ReadLocal &readLocal,
                                                  const RemoveLocal &removeLocal, qint64 nowMs);

// Favourites: the stored JSON text, kept to entries whose procedure and surgeon still exist.
std::vector<Rec<FavoriteRef>> parseFavorites(const QString &json, const std::vector<Rec<db::Procedure>> &procedures,
                                             const std::vector<Rec<db::Surgeon>> &surgeons);
QString favoritesToJson(const std::vector<Rec<FavoriteRef>> &list);
// The list without the pair when present (exact match, none matching none), else with it appended.
List<FavoriteRef> toggledFavorites(const List<FavoriteRef> &list, const FavoriteRef &ref);
bool containsFavorite(const List<FavoriteRef> &list, const FavoriteRef &ref);

} // namespace bc::store
