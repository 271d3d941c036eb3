/*
 * Holds the rules of the card screen that need no widgets. The ids in procedureTabs() are the keys
 * that the other functions and the screen compare with, while the labels are for display.
 * tabsWithContent() judges a CardContent filled by the caller, matching media by procedure and
 * context, and derives Overview last from the other tabs. The remaining functions build the key
 * that ties a tab body to one card, sort the failures of card actions and work out the state of
 * the Share button.
 */
#include "card/tabs.h"

#include "core/error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace bc::card {

// An id can differ from its label: "Setup" is shown as "Positioning" and "Instruments" as "Case
// Cart". A label can change alone, but an id is repeated as a literal in tabMediaContexts(),
// tabsWithContent() and the screen's rebuildBody(), and must change there too.
const QList<ProcedureTab> &procedureTabs()
{
    static const QList<ProcedureTab> tabs = {
        {QStringLiteral("Overview"), QStringLiteral("Overview")},
        {QStringLiteral("Setup"), QStringLiteral("Positioning")},
        {QStringLiteral("Steps"), QStringLiteral("Procedure Steps")},
        {QStringLiteral("Xrays"), QStringLiteral("X-Rays")},
        {QStringLiteral("Instruments"), QStringLiteral("Case Cart")},
        {QStringLiteral("Implants"), QStringLiteral("Implants")},
        {QStringLiteral("Pearls"), QStringLiteral("Pearls & Pitfalls")},
        {QStringLiteral("Post-Op"), QStringLiteral("Post-Op")},
        {QStringLiteral("Evidence"), QStringLiteral("Evidence")},
        {QStringLiteral("Videos"), QStringLiteral("Videos")},
    };
    return tabs;
}

QStringList cardTabKeys()
{
    QStringList out;
    for (const ProcedureTab &t : procedureTabs())
        out << t.id;
    return out;
}

QString shownTabId(const QString &activeTab)
{
    return cardTabKeys().contains(activeTab) ? activeTab : QStringLiteral("Overview");
}

QStringList tabMediaContexts(const QString &tabId)
{
    static const QHash<QString, QStringList> contexts = {
        {QStringLiteral("Overview"), {QStringLiteral("procedure")}},
        {QStringLiteral("Setup"), {QStringLiteral("positioning"), QStringLiteral("draping")}},
        {QStringLiteral("Steps"), {QStringLiteral("steps_reference")}},
        {QStringLiteral("Xrays"), {QStringLiteral("xray_preop"), QStringLiteral("xray_intraop"), QStringLiteral("xray_postop")}},
        {QStringLiteral("Instruments"), {QStringLiteral("case_cart")}},
        {QStringLiteral("Implants"), {QStringLiteral("implant"), QStringLiteral("technique_guide")}},
        {QStringLiteral("Post-Op"), {QStringLiteral("postop_protocol")}},
        {QStringLiteral("Evidence"), {QStringLiteral("evidence")}},
        {QStringLiteral("Videos"), {QStringLiteral("video")}},
    };
    // An id that is not in the table, such as "Pearls", gives an empty list, so mediaOfTab() finds
    // nothing for it.
    return contexts.value(tabId);
}

namespace {

// A row counts only when both its procedure and its context match; a null media list counts as no
// pictures.
bool mediaOfTab(const CardContent &card, const QString &tabId)
{
    if (!card.media)
        return false;
    const QStringList contexts = tabMediaContexts(tabId);
    for (const auto &m : *card.media)
        if (m->procedure_id == card.procId && contexts.contains(m->context))
            return true;
    return false;
}

bool pearlsHaveContent(const QJsonArray &pearls)
{
    // An object entry is judged by its text alone, so its type does not count as content; a bare
    // value is judged itself.
    for (const QJsonValue &e : pearls)
        if (hasContent(e.isObject() ? e.toObject().value(QStringLiteral("text")) : e))
            return true;
    return false;
}

} // namespace

QHash<QString, bool> tabsWithContent(const CardContent &card)
{
    const db::ProcedureOverride noOverride;
    const db::SharedContent noShared;
    const db::ProcedureOverride &o = card.override ? *card.override : noOverride;
    const db::SharedContent &sh = card.shared ? *card.shared : noShared;

    QHash<QString, bool> out;
    out[QStringLiteral("Setup")] = mediaOfTab(card, QStringLiteral("Setup")) || hasContent(o.setup) || hasContent(o.draping)
        || hasContent(o.selected_position) || hasContent(o.positioning_extras) || o.tourniquet != 0
        || hasContent(o.table_type) || hasContent(o.bump_type) || hasContent(o.fluoroscopy);

    bool steps = mediaOfTab(card, QStringLiteral("Steps")) || hasContent(o.operative_note) || hasContent(sh.indications)
        || hasContent(sh.contraindications);
    // The contexts of step pictures contain a hash of the step text, so the fixed table of
    // tabMediaContexts() cannot list them and they are matched by prefix.
    if (!steps && card.media)
        for (const auto &m : *card.media)
            if (m->procedure_id == card.procId && m->context.startsWith(QStringLiteral("stepimg_"))) {
                steps = true;
                break;
            }
    if (!steps && card.steps)
        for (const auto &s : *card.steps)
            if (hasContent(s->step_text)) {
                steps = true;
                break;
            }
    out[QStringLiteral("Steps")] = steps;

    out[QStringLiteral("Xrays")] = mediaOfTab(card, QStringLiteral("Xrays")) || hasContent(o.xray_preop_notes)
        || hasContent(o.xray_intraop_notes) || hasContent(o.xray_postop_notes);
    // For instruments and implants a row counts by being there, whatever its fields hold.
    out[QStringLiteral("Instruments")] =
        mediaOfTab(card, QStringLiteral("Instruments")) || (card.instruments && !card.instruments->empty());
    out[QStringLiteral("Implants")] = mediaOfTab(card, QStringLiteral("Implants")) || (card.implants && !card.implants->empty());
    out[QStringLiteral("Pearls")] = pearlsHaveContent(o.pearls);
    out[QStringLiteral("Post-Op")] = mediaOfTab(card, QStringLiteral("Post-Op")) || hasContent(QJsonValue(o.postop));
    out[QStringLiteral("Evidence")] =
        mediaOfTab(card, QStringLiteral("Evidence")) || hasContent(QJsonValue(sh.evidence)) || hasContent(sh.evidence_notes);
    out[QStringLiteral("Videos")] = mediaOfTab(card, QStringLiteral("Videos")) || hasContent(QJsonValue(sh.video_links));

    // This has to come after the other tabs: the loop reads their entries before Overview has one
    // of its own, and stops at the first filled tab.
    bool overview = mediaOfTab(card, QStringLiteral("Overview")) || hasContent(QJsonValue(o.custom_cpt));
    for (auto it = out.cbegin(); !overview && it != out.cend(); ++it)
        overview = it.value();
    out[QStringLiteral("Overview")] = overview;
    return out;
}

QString cardBodyKey(const store::StoreState &s)
{
    // Absent ids stay as empty parts, so the positions never shift: the personal scope without a
    // workspace, procedure p1 and surgeon s1 give "personal||p1|s1".
    return QStringList{s.activeScope, s.activeWorkspaceId.value_or(QString()), s.selectedProcId.value_or(QString()),
                       s.activeSurgeonId.value_or(QString())}
        .join(u'|');
}

bool runIgnoringRemovedElsewhere(const std::function<bool()> &action,
                                 const std::function<void(std::exception_ptr)> &report)
{
    try {
        return action();
    } catch (const bc::Error &e) {
        if (e.code() == QStringLiteral("removed_elsewhere"))
            return false;
        // The report is made inside the handler, where current_exception() still refers to this
        // failure. Without a report function the failure is dropped and the answer is still true.
        if (report)
            report(std::current_exception());
        return true;
    } catch (...) {
        if (report)
            report(std::current_exception());
        return true;
    }
}

ShareButtonState shareButtonState(const ShareInputs &in)
{
    ShareButtonState out;
    out.visible = in.canCreateLinks && !in.demoMode && in.personalScope && !in.librarySurgeon;
    // An enabled button is always a visible one. The content test alone is not enough, because the
    // loaded content may still belong to another card.
    out.enabled = out.visible && in.loadedIsThisCard && !in.slicePaused && in.hasShareableContent;
    out.title = out.enabled ? QStringLiteral("Share this card as a link")
                            : QStringLiteral("Add something to this card to share it");
    return out;
}

} // namespace bc::card
