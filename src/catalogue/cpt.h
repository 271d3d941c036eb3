// The curated CPT reference: code rows under reference keys (many of them ids of built-in
// procedures), the codes offered for a new procedure's name, the descriptor of a code, and the small
// list operations of a card's own codes. Descriptors are our own short wording.
#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::catalogue {

struct CptEntry {
    QString code;
    QString name; // the descriptor; for a user's own code the description typed, or "Manual entry"
    bool operator==(const CptEntry &) const = default;
};

struct CptKey {
    QString key;
    QList<CptEntry> rows;
    QStringList aliases; // computed once when the reference is read
};

inline constexpr const char *kManualEntry = "Manual entry";

// Every key in reference order.
const QList<CptKey> &cptReference();
// The rows under a key (a procedure id finds its rows directly); empty for an unknown key.
QList<CptEntry> cptRowsForKey(const QString &key);
// Lower case, every character but a-z, 0-9 and white space a blank, white space collapsed, trimmed.
QString normalizeCptName(const QString &name);
// The key read as words, then every parenthesised part of its rows' descriptors (a leading "e.g." or
// "e.g.," dropped) of at least 4 characters once normalised.
QStringList cptAliasesFor(const QString &key, const QList<CptEntry> &rows);
// The codes offered when a procedure of that name is created.
QList<CptEntry> suggestCptCodes(const QString &procedureName);
// The descriptor of the first reference row, in key order, that carries the code.
std::optional<QString> cptDescriptor(const QString &code);

// A procedure's stored codes: a JSON list of code texts (objects with a "code" also read); text that
// cannot be read counts as none.
QStringList parseStoredCptCodes(const std::optional<QString> &stored);

// The rows the card's CPT panel shows for a procedure, and where they came from.
struct CptPanelCodes {
    QList<CptEntry> rows;
    QString source; // "stored", "curated" or "none"
};
CptPanelCodes cptPanelCodesFor(const QString &procedureId, const std::optional<QString> &storedCodes);

// A card's own codes (custom_cpt): entries {code, name}; older rows may hold bare code texts.
QList<CptEntry> readCustomCpt(const QJsonArray &stored);
// The list without entries of that code, with the new entry appended (description or "Manual entry").
QJsonArray customCptWithAdded(const QJsonArray &current, const QString &code, const QString &description);
QJsonArray customCptWithout(const QJsonArray &current, const QString &code);
// Whether the entry is still in the list with the same content.
bool customCptHasUnchanged(const QJsonArray &current, const CptEntry &entry);

} // namespace bc::catalogue
