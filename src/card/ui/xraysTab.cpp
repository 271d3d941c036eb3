/*
 * Builds one section per imaging phase, each with a locked rich text field over an image gallery,
 * and keeps the fields in step with the surgeon's override. The phases() table drives it all: its
 * order fixes the index in fields_, and its column name links the field to the lock, the save and
 * the value read back. Edits go out through the save action; changes of the override in the store
 * come back through refresh().
 */
#include "card/ui/xraysTab.h"

#include "card/ui/fieldLock.h"
#include "card/ui/richTextArea.h"
#include "card/ui/sectionCard.h"
#include "media/mediaRecords.h"
#include "media/ui/mediaGallery.h"
#include "store/cardActions.h"
#include "store/saveActions.h"
#include "store/selectors.h"
#include "store/services.h"
#include "workspaces/workspacesState.h"

#include <QVBoxLayout>

namespace bc::card {

namespace {

// Maps a phase's column name to the member of the override. A name that matches neither test falls
// through to the post-operative notes, so a new phase needs its own branch here.
QString columnValue(const db::ProcedureOverride &o, const QString &column)
{
    if (column == QLatin1String("xray_preop_notes"))
        return o.xray_preop_notes;
    if (column == QLatin1String("xray_intraop_notes"))
        return o.xray_intraop_notes;
    return o.xray_postop_notes;
}

} // namespace

// Built once on first use and then shared, so the returned reference stays valid for the life of
// the program.
const QList<XraysTab::Phase> &XraysTab::phases()
{
    static const QList<Phase> list{
        {QStringLiteral("Preoperative X-Ray Notes"), QStringLiteral("xray_preop_notes"),
         QStringLiteral("Describe preoperative imaging findings, alignment measurements, planning notes…"),
         media::contexts::xrayPreop},
        {QStringLiteral("Intraoperative X-Ray Notes"), QStringLiteral("xray_intraop_notes"),
         QStringLiteral("Intraoperative fluoroscopy notes, implant positioning, correction targets…"),
         media::contexts::xrayIntraop},
        {QStringLiteral("Postoperative X-Ray Notes"), QStringLiteral("xray_postop_notes"),
         QStringLiteral("Postoperative imaging targets, expected alignment, follow-up imaging plan…"),
         media::contexts::xrayPostop},
    };
    return list;
}

XraysTab::XraysTab(const CardGroups &services, QWidget *parent) : CardBody(services, parent)
{
    // s refers into the snapshot, so held must stay in scope for as long as s is read.
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    for (const Phase &phase : phases()) {
        auto *section = new SectionCard(phase.title, QStringLiteral("SURGEON PREFERENCE"), SectionCard::Badge::Override, true, this);
        auto *field = new RichTextField(section->body());
        field->setAccessibleName(phase.title);
        field->setPlaceholder(phase.placeholder);
        // The lock key joins surgeon and column, for example 7:xray_preop_notes for surgeon 7, so
        // the phases lock separately within one procedure.
        attachFieldLock(field, services_, QStringLiteral("procedure"), procId, surgeonId + u':' + phase.column);
        // Asks the tab itself, not its state: the field may save while the tab goes.
        field->setOnSave([this, column = phase.column](const QString &html) {
            if (!live())
                return false;
            // The save counts only if the action succeeded and also returned true; otherwise the
            // field is told that its text was not stored.
            const store::ActionResult r = services_.save.trySaveOverrideField(column, html);
            return r.ok() && r.value;
        });
        section->bodyLayout()->addWidget(field);
        section->bodyLayout()->addWidget(new media::MediaGallery({services_.store, services_.nav, services_.media},
                                                                 {phase.context, media::galleryLabel(phase.context),
                                                                  media::MediaAccept::Image},
                                                                 services_.galleryHooks, section->body()));
        column->addWidget(section);
        // Appended in phase order; refresh() and notes() rely on field i belonging to phase i.
        fields_ << field;
    }
    column->addStretch();
    store::bindSelector(
        this, services_.store,
        [](const store::StoreState &s) { return s.override; },
        [this](const auto &) { refresh(*services_.snapshot()); });
}

// Loads the override's notes into the fields. Without an override each field is emptied, so notes
// of an earlier one do not linger.
void XraysTab::refresh(const store::StoreState &s)
{
    if (tornDown())
        return;
    for (int i = 0; i < fields_.size(); ++i) {
        RichTextField *field = fields_[i];
        const QString value = s.override ? columnValue(*s.override, phases()[i].column) : QString();
        // Setting only a differing value spares the field a needless reset, for instance when the
        // change in the store is the text it has just saved.
        if (field->value() != value)
            field->setValue(value);
    }
}

} // namespace bc::card
