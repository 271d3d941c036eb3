/*
 * Runs the dialog that exports chosen surgeons to a JSON file or imports surgeons from one. A
 * single state object holds the mode, the busy flag, the error text and the selection, and each
 * screen is built anew from that state, so a change shows only after a redraw. Buttons either move
 * to another mode or start a coroutine that awaits a port and reports back through a callback.
 * That callback clears the busy flag, then redraws the same screen on failure or cancellation, or
 * moves on to the result screen. While a port runs the dialog refuses to close.
 */
#include "formats/ui/surgeonProfilesModal.h"

#include "core/error.h"
#include "formats/ui/cardFileParts.h"
#include "store/store.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::formats {

namespace {

const QString kProfilesTitleId = QStringLiteral("surgeon-profiles-title");

// Awaits the export port and turns its result or exception into one call of done. The parameters
// are taken by value because the coroutine may outlive the caller's variables while it is
// suspended.
QCoro::Task<void> runProfilesExport(SurgeonProfilesPorts ports, QStringList ids, QPointer<SurgeonProfilesModal> self,
                                    std::function<void(std::optional<ProfileExportOutcome>, QString)> done)
{
    std::optional<ProfileExportOutcome> out;
    QString error;
    try {
        QCoro::Task<std::optional<ProfileExportOutcome>> writing = ports.exportProfiles(ids);
        out = co_await writing;
    } catch (...) {
        error = bc::errorText(std::current_exception());
        // The text must not stay empty: the callback takes an empty error together with an empty
        // result as a cancelled save dialog, so a failure without a message would pass unnoticed.
        if (error.isEmpty() || error == QLatin1String("Unknown error"))
            error = QStringLiteral("Export failed");
    }
    // done works on the dialog's private state, which dies with the dialog. The check has to come
    // after the await, since the dialog can be destroyed during it.
    if (self)
        done(out, error);
}

// Import counterpart of runProfilesExport, with the same guarantees: exceptions end up as
// non-empty text, and done is skipped once the dialog is gone.
QCoro::Task<void> runProfilesImport(SurgeonProfilesPorts ports, QPointer<SurgeonProfilesModal> self,
                                    std::function<void(std::optional<ProfileImportResult>, QString)> done)
{
    std::optional<ProfileImportResult> out;
    QString error;
    try {
        QCoro::Task<std::optional<ProfileImportResult>> importing = ports.importProfiles();
        out = co_await importing;
    } catch (...) {
        error = bc::errorText(std::current_exception());
        if (error.isEmpty() || error == QLatin1String("Unknown error"))
            error = QStringLiteral("Import failed");
    }
    if (self)
        done(out, error);
}

} // namespace

// State and screen building behind the dialog. Widgets that belong to one screen are held through
// QPointer, so a pointer left from a replaced screen reads as null once its widget is destroyed.
struct SurgeonProfilesModal::Private {
    SurgeonProfilesModal *q;
    QWidget *window;
    store::Store &store;
    SurgeonProfilesPorts ports;
    QPointer<widgets::DialogShell> shell;
    Mode mode = Mode::Choose;
    bool busy = false;
    // Drawn by startBody when a screen is built, so it has to be set or cleared before show() or
    // setMode().
    QString error;
    // Ids in the order they were ticked, without duplicates; startExport puts them into list
    // order.
    QStringList selected;
    QString doneLine;
    QPointer<QLabel> countLabel;
    QPointer<QPushButton> toggleButton;
    QList<QPointer<QCheckBox>> checks;

    Private(SurgeonProfilesModal *owner, QWidget *w, store::Store &s, SurgeonProfilesPorts p)
        : q(owner), window(w), store(s), ports(std::move(p))
    {
    }

    // Reads the store afresh on each call and returns copies, so callers can keep the result while
    // the store changes.
    QList<QPair<QString, QString>> surgeons() const
    {
        QList<QPair<QString, QString>> out;
        for (const auto &s : *store.get().surgeons)
            out.append({s->id, s->name});
        return out;
    }

    // The body of a screen: the close cross and the error box above it.
    QVBoxLayout *startBody(QWidget *body)
    {
        auto *col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(12);
        if (!error.isEmpty())
            col->addWidget(cardui::errorBox(error, body));
        return col;
    }

    // Shows a screen's body; the frame fits it again once its labels know their wrapped height.
    void setBody(QWidget *body)
    {
        // This mark is how eventFilter recognises a screen body among the objects it watches;
        // without it the frame would not be refitted after a layout change.
        body->setProperty("cardFileBody", true);
        body->installEventFilter(q);
        shell->setBody(body);
    }

    // Moves to another screen. The signal comes last, so listeners find the new screen already
    // built. Redraws within the same mode call show() directly and emit nothing.
    void setMode(Mode next)
    {
        mode = next;
        show();
        emit q->modeChanged();
    }
    void show();
    void showChoose();
    void showExport();
    void refreshSelection();
    void showImport();
    void showDone(const QString &heading);
    void startExport();
    void startImport();
};

// Rebuilds body and footer for the current mode. The screens read busy and error only while being
// built, so code that changes either one calls this afterwards.
void SurgeonProfilesModal::Private::show()
{
    switch (mode) {
    case Mode::Choose:
        showChoose();
        break;
    case Mode::ExportConfirm:
        showExport();
        break;
    case Mode::ImportConfirm:
        showImport();
        break;
    case Mode::ExportDone:
        showDone(QStringLiteral("Export complete"));
        break;
    case Mode::ImportDone:
        showDone(QStringLiteral("Import complete"));
        break;
    }
}

void SurgeonProfilesModal::Private::showChoose()
{
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    QPushButton *exporting = cardui::choiceButton(QStringLiteral("⬆"), QStringLiteral("Export"),
                                                  QStringLiteral("Choose which surgeon profiles to export as a JSON file"), body);
    QPushButton *importing = cardui::choiceButton(QStringLiteral("⬇"), QStringLiteral("Import"),
                                                  QStringLiteral("Load surgeon profiles from a previously exported JSON file"), body);
    QObject::connect(exporting, &QPushButton::clicked, q, [this] {
        error.clear();
        // Entering the export from here starts with every surgeon ticked, so going Back and
        // choosing Export again discards an earlier selection.
        selected.clear();
        for (const auto &[id, name] : surgeons())
            selected << id;
        setMode(Mode::ExportConfirm);
    });
    QObject::connect(importing, &QPushButton::clicked, q, [this] {
        error.clear();
        setMode(Mode::ImportConfirm);
    });
    col->addWidget(exporting);
    col->addWidget(importing);
    setBody(body);
    QPushButton *cancel = cardui::button(QStringLiteral("Cancel"), widgets::Base | widgets::Ghost);
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { q->close(); });
    shell->setFooter({cancel});
}

// Brings the count, the toggle button and the boxes in line with selected. With 3 surgeons and 2
// ticked it shows "(2 of 3)" and "Select All"; ticking the third gives "(3 of 3)" and "Deselect
// All". With no surgeons, 0 equals 0, so the total > 0 test is what keeps "Select All".
void SurgeonProfilesModal::Private::refreshSelection()
{
    const int total = int(surgeons().size());
    if (countLabel)
        countLabel->setText(QStringLiteral("Select surgeons to export (%1 of %2)").arg(selected.size()).arg(total));
    if (toggleButton) {
        const QString text = total > 0 && selected.size() == total ? QStringLiteral("Deselect All") : QStringLiteral("Select All");
        toggleButton->setText(text);
        toggleButton->setAccessibleName(text);
    }
    for (const QPointer<QCheckBox> &check : checks) {
        if (!check)
            continue;
        // setChecked would otherwise emit toggled, whose handler calls this method again for each
        // box that changes.
        const QSignalBlocker quiet(check);
        check->setChecked(selected.contains(check->property("surgeonId").toString()));
    }
}

void SurgeonProfilesModal::Private::showExport()
{
    const auto all = surgeons();
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    auto *head = new QHBoxLayout;
    countLabel = cardui::label(QString(), QStringLiteral("color: {--text-primary}; font-weight: 600;"), body);
    head->addWidget(countLabel, 1);
    toggleButton = cardui::button(QStringLiteral("Select All"), widgets::Base | widgets::Link);
    toggleButton->setEnabled(!busy && !all.isEmpty());
    // Clears the selection when all are ticked, otherwise ticks all: from 2 of 3 a click leads to
    // 3 of 3, and the next click to 0 of 3.
    QObject::connect(toggleButton, &QPushButton::clicked, q, [this] {
        const auto list = surgeons();
        const bool allChosen = !list.isEmpty() && selected.size() == list.size();
        selected.clear();
        if (!allChosen)
            for (const auto &[id, name] : list)
                selected << id;
        refreshSelection();
    });
    head->addWidget(toggleButton);
    col->addLayout(head);
    auto *list = new QFrame(body);
    list->setObjectName(QStringLiteral("profilesList"));
    widgets::setThemedStyle(list, QStringLiteral("#profilesList { border: 1px solid {--border}; border-radius: 8px; background: {--bg-white}; }"
                                                 "QCheckBox { color: {--text-primary}; padding: 4px 2px; background: transparent; }"));
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(12, 8, 12, 8);
    rows->setSpacing(2);
    checks.clear();
    for (const auto &[id, name] : all) {
        auto *check = new QCheckBox(widgets::literalText(name), list);
        check->setAccessibleName(name);
        check->setProperty("surgeonId", id);
        check->setEnabled(!busy);
        // The lambda keeps its own copy of the id, because the loop's list is gone by the time a
        // box is clicked. The contains test keeps ids unique, which the comparisons of
        // selected.size() with the surgeon count depend on.
        QObject::connect(check, &QCheckBox::toggled, q, [this, id = id](bool on) {
            if (on && !selected.contains(id))
                selected << id;
            if (!on)
                selected.removeAll(id);
            refreshSelection();
        });
        rows->addWidget(check);
        checks << check;
    }
    if (all.isEmpty())
        rows->addWidget(cardui::label(QStringLiteral("No surgeons yet."), QStringLiteral("color: {--text-muted};"), list));
    col->addWidget(list);
    col->addWidget(cardui::label(QStringLiteral("Includes each surgeon's headshot and personal preferences. Procedure-specific "
                                                "data (steps, instruments) is not included."),
                                 QStringLiteral("color: {--text-muted}; font-size: 12px;"), body));
    // Has to follow the loop above: the label was created empty and the boxes unticked, and this
    // call fills both from selected.
    refreshSelection();
    setBody(body);
    QPushButton *back = cardui::button(QStringLiteral("Back"), widgets::Base | widgets::Ghost);
    back->setEnabled(!busy);
    QObject::connect(back, &QPushButton::clicked, q, [this] {
        error.clear();
        setMode(Mode::Choose);
    });
    QPushButton *go = cardui::button(busy ? QStringLiteral("Exporting…") : QStringLiteral("⬆ Export JSON"), widgets::Base | widgets::Primary);
    go->setEnabled(!busy);
    QObject::connect(go, &QPushButton::clicked, q, [this] { startExport(); });
    shell->setFooter({back, go});
}

// Validates the selection, shows the busy screen and starts the export. Failure and cancellation
// both stay on this screen with the ticks kept; only a result moves on to ExportDone.
void SurgeonProfilesModal::Private::startExport()
{
    if (busy)
        return;
    if (selected.isEmpty()) {
        error = QStringLiteral("Select at least one surgeon to export.");
        show();
        return;
    }
    // In the list's order.
    QStringList ids;
    // Walking the surgeons rather than selected gives the list's order: with A, B, C listed and C
    // ticked before A, ids becomes A, C. An id that has left the store drops out.
    for (const auto &[id, name] : surgeons())
        if (selected.contains(id))
            ids << id;
    error.clear();
    // Set and drawn before the coroutine starts, because a QCoro task runs at once up to its first
    // suspension. A port that finishes without suspending calls the callback before
    // runProfilesExport returns, and setting busy after that would leave the dialog locked.
    busy = true;
    show();
    runProfilesExport(ports, ids, QPointer<SurgeonProfilesModal>(q), [this](std::optional<ProfileExportOutcome> out, QString failure) {
        busy = false;
        // Tested before out, which is empty after a failure as well as after a cancellation.
        if (!failure.isEmpty()) {
            error = failure;
            show();
            return;
        }
        if (!out) { // the save dialog was cancelled: back at the selection
            show();
            return;
        }
        // Must be set before setMode, which builds the result screen from it at once.
        doneLine = profilesExportedText(out->saved, out->withPhoto);
        setMode(Mode::ExportDone);
    });
}

void SurgeonProfilesModal::Private::showImport()
{
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    col->addWidget(cardui::label(QStringLiteral("Select a surgeon profiles JSON file. Surgeons with matching names will be skipped; "
                                                "new names will be added."),
                                 QStringLiteral("color: {--text-secondary};"), body));
    setBody(body);
    QPushButton *back = cardui::button(QStringLiteral("Back"), widgets::Base | widgets::Ghost);
    back->setEnabled(!busy);
    QObject::connect(back, &QPushButton::clicked, q, [this] {
        error.clear();
        setMode(Mode::Choose);
    });
    QPushButton *go = cardui::button(busy ? QStringLiteral("Importing…") : QStringLiteral("⬇ Select File & Import"),
                                     widgets::Base | widgets::Primary);
    go->setEnabled(!busy);
    QObject::connect(go, &QPushButton::clicked, q, [this] { startImport(); });
    shell->setFooter({back, go});
}

// Follows the same course as startExport, but without a selection to check: the busy screen is
// drawn first, and the callback then either redraws this screen or opens ImportDone.
void SurgeonProfilesModal::Private::startImport()
{
    if (busy)
        return;
    error.clear();
    busy = true;
    show();
    runProfilesImport(ports, QPointer<SurgeonProfilesModal>(q), [this](std::optional<ProfileImportResult> out, QString failure) {
        busy = false;
        if (!failure.isEmpty()) {
            error = failure;
            show();
            return;
        }
        if (!out) { // no file chosen: nothing happens
            show();
            return;
        }
        doneLine = profilesImportedText(*out);
        setMode(Mode::ImportDone);
    });
}

// Result screen shared by export and import; doneLine carries the difference. It offers no way
// back, so Done ends the dialog.
void SurgeonProfilesModal::Private::showDone(const QString &heading)
{
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    col->addWidget(cardui::doneBody(heading, doneLine));
    setBody(body);
    QPushButton *done = cardui::button(QStringLiteral("Done"), widgets::Base | widgets::Primary);
    QObject::connect(done, &QPushButton::clicked, q, [this] { q->close(); });
    shell->setFooter({done});
}

// Builds the frame and draws the first screen. Opening straight at ExportConfirm ticks every
// surgeon, as the Export button on the choice screen does. The two result modes fall back to
// Choose, since no result line exists yet. Calling show() instead of setMode means modeChanged is
// not emitted during construction.
SurgeonProfilesModal::SurgeonProfilesModal(QWidget *window, store::Store &store, SurgeonProfilesPorts ports, Mode initial)
    : QObject(window), d(std::make_unique<Private>(this, window, store, std::move(ports)))
{
    d->shell = new widgets::DialogShell(window, {kProfilesTitleId, QStringLiteral("Surgeon Profiles"),
                                                 QStringLiteral("Import or export surgeon profiles as JSON"), [this] { close(); }, 520});
    d->shell->setAccessibleName(QStringLiteral("Surgeon Profiles"));
    d->shell->installEventFilter(this);
    QToolButton *cross = cardui::cornerCross(d->shell->card());
    connect(cross, &QToolButton::clicked, this, [this] { close(); });
    if (initial == Mode::ExportConfirm)
        for (const auto &[id, name] : d->surgeons())
            d->selected << id;
    d->mode = initial == Mode::ExportDone || initial == Mode::ImportDone ? Mode::Choose : initial;
    d->show();
}

// Covers destruction without close(), for example along with the parent window. After close() the
// pointer is null and the delete does nothing.
SurgeonProfilesModal::~SurgeonProfilesModal() { delete d->shell.data(); }

// Does nothing while a port runs. Otherwise it hides the frame at once but defers both deletions,
// because the call often comes from a click on a button inside that frame. Clearing the pointer
// makes frame() return null and lets a refit still queued be skipped.
void SurgeonProfilesModal::close()
{
    if (d->busy)
        return;
    if (d->shell) {
        d->shell->removeEventFilter(this);
        d->shell->hide();
        d->shell->deleteLater();
    }
    d->shell = nullptr;
    emit closed();
    deleteLater();
}

SurgeonProfilesModal::Mode SurgeonProfilesModal::mode() const { return d->mode; }
bool SurgeonProfilesModal::busy() const { return d->busy; }
QString SurgeonProfilesModal::errorText() const { return d->error; }
QStringList SurgeonProfilesModal::selectedIds() const { return d->selected; }
widgets::DialogShell *SurgeonProfilesModal::frame() const { return d->shell; }

// Watches the frame for presses and the screen bodies for layout requests. Presses on the backdrop
// are consumed; layout requests are passed on, as the body still has to handle them.
bool SurgeonProfilesModal::eventFilter(QObject *watched, QEvent *event)
{
    // A press on the backdrop (outside the card) closes the dialog.
    if (watched == d->shell && event->type() == QEvent::MouseButtonPress) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (!d->shell->card()->geometry().contains(press->position().toPoint())) {
            // Closing waits until the press has been delivered, so the frame is not taken down in
            // the middle of its own event. With this as context, the call is dropped if the dialog
            // is destroyed first.
            QTimer::singleShot(0, this, [this] { close(); });
            return true;
        }
    }
    if (event->type() == QEvent::LayoutRequest && watched->property("cardFileBody").isValid()) {
        // A filter sees the request before the body does, so the refit is queued to run after the
        // layout has been updated. The frame may be gone by then, hence the check.
        QTimer::singleShot(0, this, [this] {
            if (d->shell)
                d->shell->refit();
        });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace bc::formats
