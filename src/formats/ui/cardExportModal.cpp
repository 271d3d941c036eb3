/*
 * Shows the dialog that exports a procedure's card as a Word document, with an optional surgeon
 * and a choice of sections. The two selects write their ids into the private state, and
 * refreshProcedures and refreshButton derive the list, label and button from it. startExport looks
 * the ids up in the store again and passes copies of the records to a coroutine, which builds the
 * document, saves it and reports back only while the dialog object exists. close() takes the
 * dialog down once, however often it is called, and the object then deletes itself.
 */
#include "formats/ui/cardExportModal.h"

#include "core/error.h"
#include "core/log.h"
#include "formats/cardExport.h"
#include "formats/ui/exportDialogParts.h"
#include "store/dialogs.h"
#include "store/store.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::formats {

namespace {

// The button's resting text, which refreshButton puts back once an export and its "Exported!"
// notice are over.
const QString kExportButtonText = QStringLiteral("↓ Export Word Document");

// Runs one export and hands its outcome on while the dialog still exists.
QCoro::Task<void> runCardExport(CardExportDeps deps, db::Procedure procedure, std::optional<db::Surgeon> surgeon,
                                QSet<QString> sections, QPointer<CardExportModal> self,
                                std::function<void(bool saved, QString error)> done)
{
    bool saved = false;
    QString error;
    try {
        const QString name = cardExportFileName(procedure.name, surgeon ? std::optional<QString>(surgeon->name) : std::nullopt);
        QCoro::Task<QByteArray> building = deps.build(procedure, surgeon, sections);
        QByteArray text = co_await building;
        // The dialog may have been destroyed while the document was being built. The run then ends
        // here, without saving and without calling done.
        if (!self)
            co_return;
        QCoro::Task<bool> saving = deps.save(std::move(text), name);
        saved = co_await saving;
    } catch (...) {
        error = errorText(std::current_exception());
    }
    // done captures the dialog's private state as a plain pointer, so it may be called only while
    // self is still set.
    if (self)
        done(saved, error);
}

} // namespace

// Binds the dialog to the program's own build and save functions; a caller can hand the
// constructor other ones.
CardExportDeps programCardExportDeps()
{
    return {[](db::Procedure p, std::optional<db::Surgeon> s, QSet<QString> sections) {
                return exportCardDocument(std::move(p), std::move(s), std::move(sections));
            },
            [](QByteArray text, QString name) { return saveWordDocument(std::move(text), std::move(name)); }};
}

struct CardExportModal::Private {
    CardExportModal *q;
    store::Store &store;
    CardExportDeps deps;
    std::function<void()> onClose;
    // The widgets are held in QPointers because they live in the shell's widget tree, which can be
    // destroyed before this object. The pointers then read as null and do not dangle.
    QPointer<widgets::DialogShell> shell;
    QPointer<widgets::SearchableSelect> surgeonSelect;
    QPointer<widgets::SearchableSelect> procSelect;
    QPointer<QLabel> procLabel;
    QPointer<QPushButton> exportButton;
    QHash<QString, QPointer<QCheckBox>> boxes;
    // An empty id means that nothing is chosen. That is a valid choice for the surgeon, but
    // without a procedure the export button stays disabled.
    QString surgeonId;
    QString procId;
    bool exporting = false;
    bool closedOnce = false;
    // Its running state is the only record that an export has just succeeded: refreshButton shows
    // "✓ Exported!" while it is active.
    QTimer exportedTimer;

    Private(CardExportModal *owner, store::Store &s, CardExportDeps d) : q(owner), store(s), deps(std::move(d)) {}

    // An empty list means "no limit" to the callers. It comes back both when no surgeon is chosen
    // and when the chosen surgeon has no specialties.
    QStringList specialties() const
    {
        const auto surgeon = exportui::findSurgeon(store.get(), surgeonId);
        return surgeon ? exportui::surgeonSpecialties(*surgeon) : QStringList();
    }
    void refreshProcedures();
    void refreshButton();
    void startExport();
};

CardExportModal::CardExportModal(QWidget *window, store::Store &store, CardExportDeps deps, std::optional<QString> procId,
                                 std::optional<QString> surgeonId, std::function<void()> onClose)
    : QObject(window), d(std::make_unique<Private>(this, store, std::move(deps)))
{
    d->onClose = std::move(onClose);
    const store::StoreState &state = store.get();
    // Ids handed in are taken over only if the store knows them; otherwise the dialog opens with
    // that field unset.
    if (surgeonId && exportui::findSurgeon(state, *surgeonId))
        d->surgeonId = *surgeonId;
    if (procId && exportui::findProcedure(state, *procId))
        d->procId = *procId;

    d->shell = new widgets::DialogShell(window, {QStringLiteral("card-export-title"), QStringLiteral("Export Preferences"),
                                                 QStringLiteral("Generate a Word document with surgeon preferences"),
                                                 [this] { close(); }, 560});
    d->shell->setAccessibleName(QStringLiteral("Export Preferences"));
    auto *closer = new exportui::BackdropCloser(d->shell, [this] { close(); });
    exportui::addCloseButton(d->shell, closer, [this] { close(); });

    auto *body = new QWidget;
    body->setProperty("exportBody", true);
    body->installEventFilter(closer);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    const QString fieldStyle = QStringLiteral("color: {--text-primary}; font-weight: 600;");

    col->addWidget(exportui::dialogLabel(QStringLiteral("Surgeon"), fieldStyle, body));
    d->surgeonSelect = new widgets::SearchableSelect(body);
    d->surgeonSelect->setAccessibleName(QStringLiteral("Surgeon"));
    d->surgeonSelect->setEmptyLabel(QStringLiteral("— No surgeon (shared content only) —"));
    d->surgeonSelect->setOptions(exportui::surgeonOptions(state));
    d->surgeonSelect->setValue(d->surgeonId);
    d->surgeonSelect->setOnChange([this](const QString &value) {
        d->surgeonId = value;
        const QStringList specialties = d->specialties();
        // Drops a chosen procedure that does not fit the new surgeon. With a procedure of
        // specialty "s2", a surgeon who has only "s1" clears it, while a surgeon without
        // specialties keeps it. A procedure no longer in the store is cleared too.
        if (!specialties.isEmpty() && !d->procId.isEmpty()) {
            const auto proc = exportui::findProcedure(d->store.get(), d->procId);
            if (!proc || !specialties.contains(proc->subspecialty_id))
                d->procId.clear();
        }
        // Runs after procId is settled, since it sets the select's value and the button's state
        // from it.
        d->refreshProcedures();
    });
    col->addWidget(d->surgeonSelect);

    d->procLabel = exportui::dialogLabel(QStringLiteral("Procedure Template"), fieldStyle, body);
    col->addWidget(d->procLabel);
    d->procSelect = new widgets::SearchableSelect(body);
    d->procSelect->setAccessibleName(QStringLiteral("Procedure Template"));
    d->procSelect->setPlaceholder(QStringLiteral("— Select a procedure —"));
    d->procSelect->setOnChange([this](const QString &value) {
        d->procId = value;
        d->refreshButton();
    });
    col->addWidget(d->procSelect);

    auto *sectionsRow = new QHBoxLayout;
    sectionsRow->addWidget(exportui::dialogLabel(QStringLiteral("Sections to Include"), fieldStyle, body), 1);
    auto *all = exportui::dialogButton(QStringLiteral("Select All"), widgets::Base | widgets::Ghost);
    auto *none = exportui::dialogButton(QStringLiteral("Clear All"), widgets::Base | widgets::Ghost);
    for (QPushButton *b : {all, none}) {
        b->setParent(body);
        // Appended after the button's own style, so these values win over earlier ones of equal
        // weight.
        b->setStyleSheet(b->styleSheet() + QStringLiteral("QPushButton { padding: 4px 10px; font-size: 12px; }"));
        sectionsRow->addWidget(b);
    }
    col->addSpacing(4);
    col->addLayout(sectionsRow);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    int i = 0;
    for (const ExportSection &section : CARD_EXPORT_SECTIONS) {
        // "&" would mark a shortcut letter in a check box's text.
        auto *box = new QCheckBox(widgets::literalText(section.label), body);
        box->setChecked(true);
        box->setAccessibleName(section.label);
        widgets::setThemedStyle(box, QStringLiteral("QCheckBox { color: {--text-primary}; }"));
        // Fills two columns row by row: the fifth section has i = 4 and lands in row 2, column 0.
        grid->addWidget(box, i / 2, i % 2);
        // The key, not the visible label, identifies the box; sections() hands these keys to the
        // export.
        d->boxes.insert(section.key, box);
        ++i;
    }
    col->addLayout(grid);
    connect(all, &QPushButton::clicked, this, [this] {
        for (const auto &b : std::as_const(d->boxes))
            b->setChecked(true);
    });
    connect(none, &QPushButton::clicked, this, [this] {
        for (const auto &b : std::as_const(d->boxes))
            b->setChecked(false);
    });
    d->shell->setBody(body);

    auto *cancel = exportui::dialogButton(QStringLiteral("Cancel"), widgets::Base | widgets::Link);
    d->exportButton = exportui::dialogButton(kExportButtonText, widgets::Base | widgets::Primary);
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    connect(d->exportButton, &QPushButton::clicked, this, [this] { d->startExport(); });
    d->shell->setFooter({cancel, d->exportButton});
    d->exportedTimer.setSingleShot(true);
    // A single-shot QTimer is already inactive when timeout fires, so refreshButton goes back to
    // the resting text.
    connect(&d->exportedTimer, &QTimer::timeout, this, [this] { d->refreshButton(); });
    // Must come after the label, the procedure select and the export button exist, because it
    // fills in all three.
    d->refreshProcedures();
    d->shell->show();
    d->surgeonSelect->setFocus();
}

// Covers destruction without close(). After close() the pointer is null and this does nothing, as
// the shell's own deleteLater is already pending.
CardExportModal::~CardExportModal() { delete d->shell.data(); }

void CardExportModal::Private::refreshProcedures()
{
    const QStringList limit = specialties();
    const auto options = exportui::procedureOptions(store.get(), surgeonId, limit);
    // The count appears only when a surgeon's specialties limit the list: four options give
    // "Procedure Template (4 in surgeon's specialty)".
    procLabel->setText(limit.isEmpty() ? QStringLiteral("Procedure Template")
                                       : QStringLiteral("Procedure Template (%1 in surgeon's specialty)").arg(options.size()));
    procSelect->setOptions(options);
    procSelect->setValue(procId);
    refreshButton();
}

void CardExportModal::Private::refreshButton()
{
    // The button can be gone before this object, for example when the outcome of an export arrives
    // while the dialog is being taken down.
    if (!exportButton)
        return;
    // A running export takes precedence over the notice of the one before it.
    if (exporting)
        exportButton->setText(QStringLiteral("Exporting…"));
    else if (exportedTimer.isActive())
        exportButton->setText(QStringLiteral("✓ Exported!"));
    else
        exportButton->setText(kExportButtonText);
    exportButton->setAccessibleName(exportButton->text());
    // The section boxes play no part here, so an export with every box cleared can still be
    // started.
    exportButton->setEnabled(!exporting && !procId.isEmpty());
}

void CardExportModal::Private::startExport()
{
    const store::StoreState &state = store.get();
    const auto proc = exportui::findProcedure(state, procId);
    // Refuses a second run while one is going, and a procedure that has left the store since it
    // was chosen.
    if (exporting || !proc)
        return;
    const auto surgeon = exportui::findSurgeon(state, surgeonId);
    exporting = true;
    // Ends the notice of an earlier export, so its timeout cannot fire during this one.
    exportedTimer.stop();
    refreshButton();
    // The returned task is not kept: a QCoro task starts at once and carries on by itself.
    // Procedure, surgeon and ticked sections are passed by value, so later changes in the dialog
    // do not reach this run.
    runCardExport(deps, *proc, surgeon ? std::optional<db::Surgeon>(*surgeon) : std::nullopt, q->sections(),
                  QPointer<CardExportModal>(q), [this](bool saved, QString error) {
                      exporting = false;
                      if (!error.isEmpty()) {
                          log::warn("Bramblecrest", QStringLiteral("Export error: %1").arg(error));
                          // Comes before the message, so the button no longer reads "Exporting…"
                          // while the message is up.
                          refreshButton();
                          store::messageDialog(QStringLiteral("The Word document could not be exported: ") + error,
                                               QStringLiteral("Export failed"));
                      } else {
                          // The timer has to start before refreshButton, which reads it to pick
                          // the text. When nothing was saved and there is no error, the button
                          // just returns to its resting text.
                          if (saved)
                              exportedTimer.start(3000);
                          refreshButton();
                      }
                      emit q->finished(saved);
                  });
}

void CardExportModal::close()
{
    if (d->closedOnce)
        return;
    // Set before anything else, so a call to close() from within onClose or a slot of closed
    // returns at once.
    d->closedOnce = true;
    if (d->shell) {
        d->shell->hide();
        // Deleted later and not on the spot, because close() is also reached from the click of a
        // button inside the shell.
        d->shell->deleteLater();
    }
    // Cleared so that frame() answers null from here on and the destructor leaves the shell to its
    // pending deletion.
    d->shell = nullptr;
    if (d->onClose)
        d->onClose();
    emit closed();
    deleteLater();
}

widgets::DialogShell *CardExportModal::frame() const { return d->shell; }
widgets::SearchableSelect *CardExportModal::surgeonSelect() const { return d->surgeonSelect; }
widgets::SearchableSelect *CardExportModal::procedureSelect() const { return d->procSelect; }
QPushButton *CardExportModal::exportButton() const { return d->exportButton; }
// Answers null for a key that has no box.
QCheckBox *CardExportModal::sectionBox(const QString &key) const { return d->boxes.value(key); }
QString CardExportModal::procedureLabel() const { return d->procLabel ? d->procLabel->text() : QString(); }

// The keys of the ticked boxes, read at the moment of the call; the set is empty when all are
// cleared.
QSet<QString> CardExportModal::sections() const
{
    QSet<QString> out;
    for (auto it = d->boxes.cbegin(); it != d->boxes.cend(); ++it)
        if (it.value() && it.value()->isChecked())
            out.insert(it.key());
    return out;
}

} // namespace bc::formats
