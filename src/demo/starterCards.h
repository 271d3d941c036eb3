// Ready-made preference cards a new user can start from on the first-case screen. Installing one
// creates its specialty, the procedure and the surgeon "My attending", and fills that surgeon's card
// through the store's own actions, so every write takes the normal save path.
#pragma once

#include "store/state.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <optional>

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::demo {

inline constexpr char kStarterCardsPath[] = "/assets/demo/starterCards.json";
inline constexpr char kStarterSurgeonName[] = "My attending";

struct StarterCard {
    QString key; // the slug of the name
    QString name;
    QStringList steps; // "— TITLE —" entries head a section of the list
    QJsonObject override;
    QStringList instruments;
    QStringList implants;
    bool approved = false;
};

// The name trimmed and lower-cased, em and en dashes as "-", every run of other characters than a-z
// and 0-9 as one "-", no "-" at either end.
QString starterCardSlug(const QString &name);
// Whether a step text heads a section: an em dash, a blank, an upper-case title, a blank, an em dash.
bool isSectionHeader(const QString &step);
// The shipped cards, read once (none when the file cannot be read; the failure is logged).
const QList<StarterCard> &starterCards();
// Reads a starter-card file; throws bc::Error when it is not a list of cards.
QList<StarterCard> parseStarterCards(const QByteArray &json);
// The approved card whose key is the slug of the name.
std::optional<StarterCard> findStarterCard(const QString &name);
// The approved cards' names in code-unit order.
QStringList getStarterCardNames();

struct StarterInstall {
    QString procedureId;
    store::OptText surgeonId;
};

// Installs the named card into an empty vault (no procedure, no surgeon) under the specialty of that
// exact name (created when missing), and opens it. None, without writing, for an unknown card or a
// vault that is not empty; none after creating the specialty and procedure when the new procedure
// cannot be found. Throws what a store action throws. life: the selection and the card read (none: the
// store's fields are set directly).
std::optional<StarterInstall> installStarterCard(store::StoreServices &s, store::AppLifecycle *life,
                                                 const QString &procedureName, const QString &specialtyName);

} // namespace bc::demo
