/*
 * Reads the starter cards from a JSON asset and installs one into an empty vault. Lookups go
 * through a slug of the name and see approved cards only. installStarterCard works through the
 * store's own actions, and its order matters: it creates the specialty, procedure and surgeon,
 * selects the procedure and loads the card, and only then writes the content, because the list
 * actions take no ids and act on whatever is open.
 */
#include "demo/starterCards.h"

#include "core/assets.h"
#include "core/error.h"
#include "core/log.h"
#include "store/cardActions.h"
#include "store/listActions.h"
#include "store/saveActions.h"
#include "store/services.h"
#include "store/startup.h"
#include "store/structureActions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>

namespace bc::demo {

// Every run of other characters becomes one hyphen, and hyphens at the ends go: "ORIF — Distal
// Radius (Volar)" gives "orif-distal-radius-volar". A name with no ASCII letter or digit gives an
// empty slug, which the parser refuses as a card without a name.
QString starterCardSlug(const QString &name)
{
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    QString s = name.trimmed().toLower();
    s.replace(QChar(0x2014), QLatin1Char('-')).replace(QChar(0x2013), QLatin1Char('-'));
    s.replace(others, QStringLiteral("-"));
    while (s.startsWith(QLatin1Char('-')))
        s.remove(0, 1);
    while (s.endsWith(QLatin1Char('-')))
        s.chop(1);
    return s;
}

// The text between the dashes needs at least one capital and may hold no lower-case ASCII letter:
// "— EXPOSURE —" is a header, "— Exposure —" and "— 12 —" are not.
bool isSectionHeader(const QString &step)
{
    static const QRegularExpression header(QStringLiteral("^\u2014 [^a-z]*[A-Z][^a-z]* \u2014$"));
    return header.match(step).hasMatch();
}

// One card without a usable name rejects the whole file. Other fields are read leniently: a list
// of the wrong type is empty, and entries that are not strings are dropped. Unapproved cards stay
// in the result; the lookups filter them out.
QList<StarterCard> parseStarterCards(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        throw Error(QStringLiteral("The starter cards are not valid: ") + error.errorString());
    auto texts = [](const QJsonValue &v) {
        QStringList out;
        for (const QJsonValue &e : v.toArray())
            if (e.isString())
                out << e.toString();
        return out;
    };
    QList<StarterCard> cards;
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        StarterCard c;
        c.name = o.value(QLatin1String("name")).toString();
        c.key = starterCardSlug(c.name);
        if (c.key.isEmpty())
            throw Error(QStringLiteral("The starter cards are not valid: a card has no name"));
        c.steps = texts(o.value(QLatin1String("steps")));
        c.override = o.value(QLatin1String("override")).toObject();
        c.instruments = texts(o.value(QLatin1String("instruments")));
        c.implants = texts(o.value(QLatin1String("implants")));
        c.approved = o.value(QLatin1String("approved")).toBool();
        cards << c;
    }
    return cards;
}

const QList<StarterCard> &starterCards()
{
    // The handler returns an empty list instead of throwing, so the static is initialised even
    // after a failure. The file is then not read again in this process, and the lookups find no
    // cards.
    static const QList<StarterCard> cards = [] {
        try {
            const std::optional<QByteArray> bytes = assets::read(QString::fromLatin1(kStarterCardsPath));
            if (!bytes)
                throw Error(QStringLiteral("the starter-card file is missing"));
            return parseStarterCards(*bytes);
        } catch (...) {
            bc::logCaught(QStringLiteral("The starter cards could not be read"));
            return QList<StarterCard>();
        }
    }();
    return cards;
}

// Comparing slugs makes case, spacing and punctuation irrelevant. The first approved card with the
// key wins and is returned as a copy.
std::optional<StarterCard> findStarterCard(const QString &name)
{
    const QString key = starterCardSlug(name);
    for (const StarterCard &c : starterCards())
        if (c.approved && c.key == key)
            return c;
    return std::nullopt;
}

QStringList getStarterCardNames()
{
    QStringList names;
    for (const StarterCard &c : starterCards())
        if (c.approved)
            names << c.name;
    // QString's operator< compares UTF-16 code units.
    std::sort(names.begin(), names.end());
    return names;
}

// An empty result means that no approved card matched, that the vault already held a procedure or
// surgeon, or that the new procedure was not found again. A result without a surgeon id means the
// procedure was made but the card's content was not written.
std::optional<StarterInstall> installStarterCard(store::StoreServices &s, store::AppLifecycle *life,
                                                 const QString &procedureName, const QString &specialtyName)
{
    // 1-2. A known card, into an empty vault only.
    const std::optional<StarterCard> card = findStarterCard(procedureName);
    if (!card)
        return std::nullopt;
    {
        // The inner block lets go of this snapshot before the writes begin; later steps take a new
        // one to see what was added.
        const auto held = s.snapshot();
        if (!held->procedures->empty() || !held->surgeons->empty())
            return std::nullopt;
    }
    // 3. The specialty of exactly that name, or a new one.
    QString specialtyId;
    for (const auto &sp : *s.snapshot()->subspecialties)
        if (sp->name == specialtyName) {
            specialtyId = sp->id;
            break;
        }
    if (specialtyId.isEmpty()) {
        try {
            specialtyId = s.structure.addSubspecialty(specialtyName);
        } catch (const Error &e) {
            // The vault keeps one specialty per name whatever its case: that one takes the card.
            if (e.code() != QLatin1String(store::kDuplicateCode) || e.details().isEmpty())
                throw;
            // For a duplicate name the error's details carry the id of the specialty already
            // there, for example when "trauma" is asked for and "Trauma" exists.
            specialtyId = e.details();
        }
    }
    // 4. The procedure, found again by its exact name.
    s.structure.addProcedure(card->name, specialtyId);
    QString procedureId;
    for (const auto &p : *s.snapshot()->procedures)
        if (p->name == card->name) {
            procedureId = p->id;
            break;
        }
    if (procedureId.isEmpty())
        return std::nullopt;
    // 5. The surgeon; the store makes it the active one.
    s.structure.addSurgeon(QString::fromLatin1(kStarterSurgeonName), specialtyId);
    // 6. Open the procedure.
    if (life)
        life->setSelectedProc(procedureId);
    else
        s.store.set([&](store::StoreState &st) { st.selectedProcId = procedureId; });
    // The new surgeon's id is read back from the active selection that addSurgeon has just
    // changed.
    const store::OptText surgeonId = s.snapshot()->activeSurgeonId;
    if (!surgeonId)
        return StarterInstall{procedureId, std::nullopt};
    // 7. The card's fields in one write.
    s.card.loadProcedureData(procedureId, surgeonId);
    // This call names only the surgeon, so the procedure has to be selected beforehand.
    if (!card->override.isEmpty())
        s.save.saveOverrideForSurgeon(*surgeonId, card->override);
    // 8. The steps as the card's whole list, without an undo entry.
    std::vector<store::Rec<db::ProcedureStep>> steps;
    // Blank entries are skipped without using up a number, so the steps stay numbered 1 to n:
    // "Incise", " ", "Close" become steps 1 and 2.
    for (const QString &raw : card->steps) {
        const QString text = raw.trimmed();
        if (text.isEmpty())
            continue;
        db::ProcedureStep step;
        step.procedure_id = procedureId;
        step.surgeon_id = *surgeonId;
        step.step_number = qint64(steps.size()) + 1;
        step.step_text = text;
        steps.push_back(store::makeRec(step));
    }
    if (!steps.empty())
        s.list.reorderSteps(store::makeList(std::move(steps)), false);
    // 9. The case cart and the implants, without undo entries.
    for (const QString &raw : card->instruments)
        if (const QString name = raw.trimmed(); !name.isEmpty())
            s.list.addInstrument(name, false);
    for (const QString &raw : card->implants)
        if (const QString name = raw.trimmed(); !name.isEmpty())
            s.list.addImplant(QJsonObject{{QStringLiteral("implant_name"), name},
                                          {QStringLiteral("size"), QString()},
                                          {QStringLiteral("detail"), QString()}},
                              false);
    // 10.
    s.card.loadProcedureData(procedureId, surgeonId);
    return StarterInstall{procedureId, surgeonId};
}

} // namespace bc::demo
