/*
 * Lets the user pick a surgeon and a procedure and delivers their checklist as a saved HTML page,
 * or on paper when saving throws. A click runs Private::start, which reads the input, sets running
 * and hands over to runChecklist; that awaits saveChecklistHtml and reports back only while the
 * modal exists. Success closes the modal, and failure frees the button again and shows a message.
 * Saving and printing are injected as ChecklistDeps, so the modal's own code touches neither files
 * nor printers.
 */
#include "formats/ui/printChecklistModal.h"

#include "core/error.h"
#include "core/log.h"
#include "formats/ui/exportDialogParts.h"
#include "store/dialogs.h"
#include "store/store.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"
#include "widgets/literalText.h"

#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QVBoxLayout>

namespace bc::formats {

namespace {

constexpr char kChecklistTag[] = "Bramblecrest";

// Reduces the run to one string for done: empty when nothing was thrown, otherwise the error's
// text.
QCoro::Task<void> runChecklist(ChecklistInput input, ChecklistDeps deps, QPointer<PrintChecklistModal> self,
                               std::function<void(QString error)> done)
{
    QString error;
    try {
        QCoro::Task<void> saving = saveChecklistHtml(std::move(input), std::move(deps));
        co_await saving;
    } catch (...) {
        error = errorText(std::current_exception());
    }
    // The modal may have been closed during the await. done works on its Private, so it must not
    // run after that.
    if (self)
        done(error);
}

} // namespace

void setUpChecklistPrinter(QPrinter &printer)
{
    // Letter is 8.5 by 11 in, so margins of 0.6 in leave a printable area of 7.3 by 9.8 in.
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(0.6, 0.6, 0.6, 0.6),
                                      QPageLayout::Inch));
}

void printChecklistTo(const ChecklistInput &input, QPrinter &printer)
{
    // Laid out on the printer itself, one page the size of its printable area: no margins or page
    // numbers of the document's own.
    const std::unique_ptr<QTextDocument> doc = buildChecklistDocument(input);
    // Set before the layout is used, so that text is measured at the printer's resolution, the
    // same unit as the page size on the next line.
    doc->documentLayout()->setPaintDevice(&printer);
    // At 600 dpi, for example, the printable 7.3 by 9.8 in give a page of 4380 by 5880 pixels.
    doc->setPageSize(printer.pageRect(QPrinter::DevicePixel).size());
    doc->print(&printer);
}

bool printChecklist(const ChecklistInput &input, QWidget *parent)
{
    QPrinter printer(QPrinter::HighResolution);
    // Done before the dialog opens, so the user starts from Letter and 0.6 in. Changes made in the
    // dialog are kept, since nothing resets them before painting.
    setUpChecklistPrinter(printer);
    QPrintDialog dialog(&printer, parent);
    dialog.setWindowTitle(QStringLiteral("Print OR Checklist"));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    printChecklistTo(input, printer);
    return true;
}

ChecklistDeps programChecklistDeps(QWidget *window)
{
    // The fallback print can come long after this call, once a save has failed. If the window is
    // gone by then, the pointer is null and the print dialog opens without a parent.
    QPointer<QWidget> parent(window);
    return {[](QByteArray text, QString name) { return writeChecklistFile(std::move(text), std::move(name)); },
            [parent](const ChecklistInput &input) { return printChecklist(input, parent); }};
}

QCoro::Task<void> saveChecklistHtml(ChecklistInput input, ChecklistDeps deps)
{
    const QString name = checklistFileName(input.procedureName.value_or(QString()));
    try {
        // The page is built inside the try, so a failure to build it leads to printing as well.
        QCoro::Task<bool> saving = deps.save(buildChecklistHtml(input), name);
        // The bool is dropped on purpose of flow: a cancelled save ends the run just like a
        // completed one, and nothing is printed.
        co_await saving;
        co_return;
    } catch (...) {
        log::warn(kChecklistTag, QStringLiteral("Print checklist export failed: %1").arg(errorText(std::current_exception())));
    }
    // Reached only after an exception above. A cancelled print dialog also counts as done, while
    // an exception from here is the failure the user gets to see.
    deps.print(input);
}

// The two ids hold the choice, and the selects only mirror them. The store is a reference and must
// outlive the modal.
struct PrintChecklistModal::Private {
    PrintChecklistModal *q;
    store::Store &store;
    ChecklistDeps deps;
    std::function<void()> onClose;
    // These are QPointers because the shell and its widgets can be destroyed before this object.
    QPointer<widgets::DialogShell> shell;
    QPointer<widgets::SearchableSelect> surgeonSelect;
    QPointer<widgets::SearchableSelect> procSelect;
    QPointer<QPushButton> printButton;
    QString surgeonId;
    QString procId;
    bool running = false;
    bool closedOnce = false;

    Private(PrintChecklistModal *owner, store::Store &s, ChecklistDeps d) : q(owner), store(s), deps(std::move(d)) {}
    void refreshButton()
    {
        if (!printButton)
            return;
        const QString text = running ? QStringLiteral("Generating…") : QStringLiteral("Generate & Print");
        // Qt reads an ampersand in button text as a shortcut marker, hence literalText here, while
        // the accessible name takes the plain string.
        printButton->setText(widgets::literalText(text));
        printButton->setAccessibleName(text);
        printButton->setEnabled(!running && !procId.isEmpty());
    }
    void start();
};

PrintChecklistModal::PrintChecklistModal(QWidget *window, store::Store &store, ChecklistDeps deps,
                                         std::optional<QString> procId, std::optional<QString> surgeonId,
                                         std::function<void()> onClose)
    : QObject(window), d(std::make_unique<Private>(this, store, std::move(deps)))
{
    d->onClose = std::move(onClose);
    const store::StoreState &state = store.get();
    // An id that the store does not know is ignored, and the dialog opens with that field empty.
    if (surgeonId && exportui::findSurgeon(state, *surgeonId))
        d->surgeonId = *surgeonId;
    if (procId && exportui::findProcedure(state, *procId))
        d->procId = *procId;

    d->shell = new widgets::DialogShell(window, {QStringLiteral("or-checklist-title"), QStringLiteral("OR-Ready Print Checklist"),
                                                 QStringLiteral("Single-page, high-contrast Setup + Steps + Implants for sterile-field reference"),
                                                 [this] { close(); }, 580});
    d->shell->setAccessibleName(QStringLiteral("OR-Ready Print Checklist"));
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
    // Connected after setValue, so the starting value cannot reach this callback while procSelect
    // is still null.
    d->surgeonSelect->setOnChange([this](const QString &value) {
        d->surgeonId = value;
        // The options depend on the surgeon, so they are rebuilt first and the current procedure
        // is then set again.
        d->procSelect->setOptions(exportui::procedureOptions(d->store.get(), d->surgeonId));
        d->procSelect->setValue(d->procId);
    });
    col->addWidget(d->surgeonSelect);
    col->addWidget(exportui::dialogLabel(QStringLiteral("Procedure"), fieldStyle, body));
    d->procSelect = new widgets::SearchableSelect(body);
    d->procSelect->setAccessibleName(QStringLiteral("Procedure"));
    d->procSelect->setPlaceholder(QStringLiteral("— Select a procedure —"));
    d->procSelect->setOptions(exportui::procedureOptions(state, d->surgeonId));
    d->procSelect->setValue(d->procId);
    d->procSelect->setOnChange([this](const QString &value) {
        d->procId = value;
        d->refreshButton();
    });
    col->addWidget(d->procSelect);
    d->shell->setBody(body);

    auto *cancel = exportui::dialogButton(QStringLiteral("Cancel"), widgets::Base | widgets::Link);
    d->printButton = exportui::dialogButton(QStringLiteral("Generate & Print"), widgets::Base | widgets::Primary);
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    connect(d->printButton, &QPushButton::clicked, this, [this] { d->start(); });
    d->shell->setFooter({cancel, d->printButton});
    d->refreshButton();
    d->shell->show();
    d->surgeonSelect->setFocus();
}

// Covers destruction without close, for instance along with the window. After close the pointer is
// null and this deletes nothing.
PrintChecklistModal::~PrintChecklistModal() { delete d->shell.data(); }

void PrintChecklistModal::Private::start()
{
    const store::StoreState &state = store.get();
    // Looked up again because the store may have changed since the procedure was picked.
    const auto proc = exportui::findProcedure(state, procId);
    if (running || !proc)
        return;
    const auto surgeon = exportui::findSurgeon(state, surgeonId);
    ChecklistInput input;
    // Runs before running is set, so a failed read leaves the button usable.
    try {
        input = readChecklistInput(*proc, surgeon ? std::optional<db::Surgeon>(*surgeon) : std::nullopt);
    } catch (...) {
        const QString error = errorText(std::current_exception());
        log::warn(kChecklistTag, QStringLiteral("Print checklist failed: %1").arg(error));
        store::messageDialog(QStringLiteral("The checklist could not be made: ") + error, QStringLiteral("Print failed"));
        return;
    }
    // Must come before runChecklist: a QCoro task starts at once and may finish before the call
    // returns, and setting the flag afterwards would lock the button for good.
    running = true;
    refreshButton();
    // The returned task is not kept, as a QCoro coroutine runs on without it. Capturing this holds
    // because done is skipped once the modal is gone.
    runChecklist(std::move(input), deps, QPointer<PrintChecklistModal>(q), [this](QString error) {
        running = false;
        if (!error.isEmpty()) {
            log::warn(kChecklistTag, QStringLiteral("Print checklist failed: %1").arg(error));
            refreshButton();
            store::messageDialog(QStringLiteral("The checklist could not be made: ") + error, QStringLiteral("Print failed"));
            return;
        }
        q->close();
    });
}

void PrintChecklistModal::close()
{
    // The cross, Cancel, the backdrop and a finished run can all end up here, but onClose and
    // closed() must fire once.
    if (d->closedOnce)
        return;
    d->closedOnce = true;
    if (d->shell) {
        // Hidden at once but deleted later, because close can be running inside a click of one of
        // the shell's own buttons.
        d->shell->hide();
        d->shell->deleteLater();
    }
    d->shell = nullptr;
    if (d->onClose)
        d->onClose();
    emit closed();
    deleteLater();
}

widgets::DialogShell *PrintChecklistModal::frame() const { return d->shell; }
widgets::SearchableSelect *PrintChecklistModal::surgeonSelect() const { return d->surgeonSelect; }
widgets::SearchableSelect *PrintChecklistModal::procedureSelect() const { return d->procSelect; }
QPushButton *PrintChecklistModal::printButton() const { return d->printButton; }

} // namespace bc::formats
