/*
 * Runs the dialog that copies an item between a personal vault and a program, over three screens:
 * the start, the conflicts found at the destination, and the result. All state sits in Private;
 * handlers and finished requests change it and call render(), which queues one draw() that
 * rebuilds the body and footer from that state. The slow work goes through the ports in
 * coroutines, which test the shared alive flag after each wait before they touch the dialog again.
 * For a procedure, choose() first looks at the destination and then either copies at once or opens
 * the conflict screen, whose answers runCopy() passes on.
 */
#include "workspaces/ui/copyToScopeModal.h"

#include "core/error.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QVBoxLayout>

namespace bc::workspaces {

namespace {

const QString kCopyIntro = QStringLiteral(
    "This makes a <b>copy</b>, including images, X-rays, documents and videos. Items already there are not added again. The two "
    "stay completely separate afterwards — editing one never changes the other. Publishing again replaces the program’s copy "
    "with yours.");
const QString kCopyingLine = QStringLiteral(
    "Copying… files are uploaded before this finishes, so it may take a moment. The app will switch vaults and come back on its own.");
const QString kCopyChecking = QStringLiteral("Checking for differences with the program’s version…");

QLabel *copyText(const QString &t, const QString &css, QWidget *parent, bool rich = false)
{
    auto *l = new QLabel(t, parent);
    l->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    l->setWordWrap(true);
    // The accessible name of a rich text is the text without its tags: "a <b>copy</b>" is
    // announced as "a copy". Plain text is used as it stands, so names shown through it are not
    // read as markup.
    l->setAccessibleName(rich ? QString(t).remove(QRegularExpression(QStringLiteral("<[^>]*>"))) : t);
    widgets::setThemedStyle(l, css);
    return l;
}

const QString kCopyBody = QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; }");
const QString kCopyHint = QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; }");

QPushButton *copyButton(const QString &label, int look, QWidget *parent)
{
    auto *b = new QPushButton(label, parent);
    b->setAccessibleName(label);
    b->setStyleSheet(widgets::buttonStyle(look));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

// One conflict's answers: the card text and the photo.
struct CopyConflictChoice {
    // The defaults change nothing at the destination: an untouched choice becomes "keep" for the
    // text and "theirs" for the photo.
    bool useMine = false;
    bool replace = false; // under "Use my version": replace instead of adding below
    bool minePhoto = false;
};

// The state and the steps of one dialog. It is owned by the modal and dies with it, so a coroutine
// holding a pointer to it must test its own copy of alive before using that pointer after a wait.
struct CopyToScopeModal::Private {
    CopyToScopeModal *q;
    CopyModalProps props;
    CopyModalPorts ports;
    Screen screen = First;
    QString error;
    bool copying = false;
    bool peeking = false;
    bool opening = false;
    bool loadingSurgeons = false;
    QList<SurgeonRef> surgeons;
    QStringList selected;
    std::optional<CopyTarget> target; // the conflict screen's destination
    db::PeekVaultResult peek;
    bool checking = false;
    // The number of the latest conflict request. askConflicts() and the Back button raise it,
    // which makes the answers to earlier requests recognisable as outdated.
    quint64 conflictSeq = 0;
    QList<SurgeonConflict> conflicts;
    // Not cleared when the conflicts are asked again, so a surgeon who is unticked and ticked
    // again still has the answers given before.
    QHash<QString, CopyConflictChoice> choices; // by surgeon id
    // A null pixmap under a key means the photo was asked for and has not arrived or could not be
    // loaded.
    QHash<QString, QPixmap> photos;         // by storage or local path
    CopyResult result;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    bool isProcedure() const { return props.kind == QLatin1String("procedure"); }
    bool busy() const { return copying || opening || peeking; }
    // A procedure without listed surgeons may be copied as it is; with a list, at least one must
    // be ticked. With 3 surgeons and none selected this is false, with an empty list it is true
    // once loading has ended.
    bool canCopy() const { return !busy() && !loadingSurgeons && (surgeons.isEmpty() || !selected.isEmpty()); }

    // Draws the screen again from the event loop (the controls of the old screen may be sending).
    void render();
    void draw();
    bool renderQueued = false;
    QWidget *picker(QWidget *parent);
    QWidget *errorBox(QWidget *parent);
    QWidget *conflictCard(const SurgeonConflict &c, QWidget *parent);
    void loadSurgeons();
    void choose(const CopyTarget &t);
    void askConflicts();
    void runCopy(const CopyTarget &t, const QString &mode);
    void openDestination();
    void fetchPhotos();
    std::optional<QHash<QString, formats::SurgeonChoice>> surgeonChoices() const;
};

// Turns the answers on the conflict cards into what copyProcedure takes. No conflicts gives no
// value at all rather than an empty map, and a part that does not conflict leaves its field in the
// choice unset.
std::optional<QHash<QString, formats::SurgeonChoice>> CopyToScopeModal::Private::surgeonChoices() const
{
    if (conflicts.isEmpty())
        return std::nullopt;
    QHash<QString, formats::SurgeonChoice> out;
    for (const SurgeonConflict &c : conflicts) {
        const CopyConflictChoice ch = choices.value(c.surgeonId);
        formats::SurgeonChoice s;
        // The replace answer counts only together with useMine. Someone who picked "Use my
        // version", then "Replace it with mine", then went back to the program's version has
        // replace still true, and the action is "keep".
        if (!c.fields.isEmpty())
            s.action = !ch.useMine ? QStringLiteral("keep") : (ch.replace ? QStringLiteral("replace") : QStringLiteral("append"));
        if (c.photoConflict)
            s.photo = ch.minePhoto ? QStringLiteral("mine") : QStringLiteral("theirs");
        // The key is the trimmed, lower-case name and not the surgeon id: " Surgeon A " is stored
        // as "surgeon a". Two conflicts whose names become equal this way would share one entry,
        // the later one.
        out.insert(c.name.trimmed().toLower(), s);
    }
    return out;
}

QWidget *CopyToScopeModal::Private::errorBox(QWidget *parent)
{
    auto *box = copyText(error, QStringLiteral("QLabel { color: {--danger-text}; background: {--danger-bg}; border: 1px solid {--danger-border};"
                                           " border-radius: 8px; padding: 8px 10px; font-size: 13px; }"),
                     parent);
    box->setObjectName(QStringLiteral("copyError"));
    box->setVisible(!error.isEmpty());
    return box;
}

QWidget *CopyToScopeModal::Private::picker(QWidget *parent)
{
    auto *w = new QWidget(parent);
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    // With no surgeon or a single one there is nothing to pick. loadSurgeons() has already
    // selected a single one, so the hidden widget does not block the copy.
    if (surgeons.size() <= 1) {
        w->hide();
        return w;
    }
    const int n = int(surgeons.size());
    const int k = int(selected.size());
    auto *row = new QHBoxLayout;
    // With 3 surgeons the line reads "(3 available)" while none is ticked and "(2 of 3 selected)"
    // after two are.
    row->addWidget(copyText(k == 0 ? QStringLiteral("Choose which surgeons' templates to copy (%1 available)").arg(n)
                               : QStringLiteral("Which surgeons? (%1 of %2 selected)").arg(k).arg(n),
                        QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; font-weight: 600; }"), w),
                   1);
    const bool all = k == n;
    auto *toggle = copyButton(all ? QStringLiteral("Clear all") : QStringLiteral("Select all surgeons"), widgets::Link, w);
    toggle->setEnabled(!busy());
    // The value of all is the one at drawing time and matches the label on the button. Clearing
    // first and then adding every id keeps the selection free of duplicates when some were already
    // ticked.
    QObject::connect(toggle, &QPushButton::clicked, q, [this, all] {
        selected.clear();
        if (!all)
            for (const SurgeonRef &s : surgeons)
                selected << s.id;
        // The conflicts belong to the old selection, so they are asked for again before the screen
        // is drawn.
        if (screen == Conflict)
            askConflicts();
        render();
    });
    row->addWidget(toggle);
    col->addLayout(row);
    for (const SurgeonRef &s : surgeons) {
        auto *box = new QCheckBox(widgets::literalText(s.name), w);
        box->setAccessibleName(s.name);
        // Set before the handler is connected: setChecked(true) emits toggled, and drawing a
        // ticked box must not count as a change by the user, which would ask and draw again.
        box->setChecked(selected.contains(s.id));
        box->setEnabled(!busy());
        const QString id = s.id;
        QObject::connect(box, &QCheckBox::toggled, q, [this, id](bool on) {
            if (on && !selected.contains(id))
                selected << id;
            else if (!on)
                selected.removeAll(id);
            if (screen == Conflict)
                askConflicts();
            render();
        });
        col->addWidget(box);
    }
    return w;
}

// Builds the card for one surgeon's conflict, with a text part and a photo part that are each
// present only when that part conflicts. The radio buttons show the stored choice and write back
// to it, and the redraw after each click shows or hides the answers that depend on it.
QWidget *CopyToScopeModal::Private::conflictCard(const SurgeonConflict &c, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("copyConflict"));
    widgets::setThemedStyle(card, QStringLiteral("QFrame#copyConflict { background: {--bg-page}; border: 1px solid {--border-light}; border-radius: 8px; }"));
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    col->addWidget(copyText(QStringLiteral("%1 already has preferences on this procedure in the program").arg(c.name),
                        QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; font-weight: 600; background: transparent; border: none; }"),
                        card));
    // Creates the default choice on first use. This reference serves only while the card is built;
    // the handlers look the choice up again by id, because a later insertion into the hash may
    // move its entries.
    CopyConflictChoice &ch = choices[c.surgeonId];
    const auto radio = [&](const QString &label, bool on, std::function<void()> pick) {
        auto *r = new QRadioButton(label, card);
        r->setAccessibleName(QStringLiteral("%1: %2").arg(c.name, label));
        r->setChecked(on);
        r->setEnabled(!busy());
        // Uses clicked, not toggled: it comes from the user's action, while toggled would also
        // fire from setChecked and for the partner button that loses its mark.
        QObject::connect(r, &QRadioButton::clicked, q, [this, pick = std::move(pick)] {
            pick();
            render();
        });
        return r;
    };
    const QString id = c.surgeonId;
    if (!c.fields.isEmpty()) {
        // Radio buttons with the same parent exclude each other by default. The separate groups
        // let the text answer and the photo answer be marked at the same time on one card.
        auto *group = new QButtonGroup(card);
        QRadioButton *keep = radio(QStringLiteral("Keep the program’s version"), !ch.useMine, [this, id] { choices[id].useMine = false; });
        QRadioButton *mine = radio(QStringLiteral("Use my version"), ch.useMine, [this, id] { choices[id].useMine = true; });
        group->addButton(keep);
        group->addButton(mine);
        col->addWidget(keep);
        col->addWidget(mine);
        if (ch.useMine) {
            auto *inner = new QWidget(card);
            auto *innerCol = new QVBoxLayout(inner);
            innerCol->setContentsMargins(24, 0, 0, 0);
            innerCol->setSpacing(4);
            auto *how = new QButtonGroup(inner);
            QRadioButton *append = radio(QStringLiteral("Add mine under the original"), !ch.replace, [this, id] { choices[id].replace = false; });
            QRadioButton *replace = radio(QStringLiteral("Replace it with mine"), ch.replace, [this, id] { choices[id].replace = true; });
            how->addButton(append);
            how->addButton(replace);
            innerCol->addWidget(append);
            innerCol->addWidget(copyText(QStringLiteral("The program’s text stays first, yours is added below a divider."), kCopyHint, inner));
            innerCol->addWidget(replace);
            col->addWidget(inner);
        }
    }
    if (c.photoConflict) {
        auto *row = new QHBoxLayout;
        auto *group = new QButtonGroup(card);
        const auto photoColumn = [&](const QString &label, const QString &key, bool on, bool mineSide) {
            auto *cell = new QVBoxLayout;
            auto *pic = new QLabel(card);
            pic->setFixedSize(96, 96);
            pic->setAlignment(Qt::AlignCenter);
            pic->setAccessibleName(QStringLiteral("%1: %2 photo").arg(c.name, label));
            widgets::setThemedStyle(pic, QStringLiteral("QLabel { background: {--bg-card}; border: 1px solid {--border}; border-radius: 8px;"
                                                        " color: {--text-secondary}; font-size: 28px; }"));
            // A photo still loading, or one that failed, gives a null pixmap and shows the
            // placeholder; fetchPhotos() asks for a redraw when a picture arrives.
            const QPixmap px = photos.value(key);
            // Scaled to cover the square, not to fit inside it: a 200 by 100 photo becomes 192 by
            // 96, and the centred label cuts off the sides.
            if (!px.isNull())
                pic->setPixmap(px.scaled(96, 96, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
            else
                pic->setText(QStringLiteral("👤"));
            cell->addWidget(pic, 0, Qt::AlignHCenter);
            QRadioButton *r = radio(label, on, [this, id, mineSide] { choices[id].minePhoto = mineSide; });
            group->addButton(r);
            cell->addWidget(r, 0, Qt::AlignHCenter);
            row->addLayout(cell);
        };
        photoColumn(QStringLiteral("In the program"), c.theirsPhotoStorage, !ch.minePhoto, false);
        // The key for my photo is the storage path, or the local path when there is none.
        // fetchPhotos() stores under the same rule, and the two must stay alike or the picture is
        // not found.
        photoColumn(QStringLiteral("Mine"), c.minePhotoStorage.isEmpty() ? c.minePhotoPath : c.minePhotoStorage, ch.minePhoto, true);
        row->addStretch(1);
        col->addLayout(row);
    }
    return card;
}

void CopyToScopeModal::Private::render()
{
    // Several changes in one turn of the event loop lead to a single draw. The flag is lowered
    // before draw() runs, so a request made during drawing queues another one.
    if (renderQueued)
        return;
    renderQueued = true;
    QMetaObject::invokeMethod(q, [this] {
        renderQueued = false;
        draw();
    }, Qt::QueuedConnection);
}

void CopyToScopeModal::Private::draw()
{
    // A queued draw can still run after close(), which clears shell_ at once but leaves the modal
    // alive until its deferred deletion.
    if (!q->shell_)
        return;
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    QList<QWidget *> footer;

    if (screen == First) {
        col->addWidget(copyText(kCopyIntro, kCopyBody, body, true));
        col->addWidget(errorBox(body));
        if (isProcedure())
            col->addWidget(picker(body));
        auto *targets = new QHBoxLayout;
        targets->setSpacing(8);
        for (const CopyTarget &t : props.targets) {
            auto *b = copyButton(t.label, widgets::Primary, body);
            b->setEnabled(canCopy());
            QObject::connect(b, &QPushButton::clicked, q, [this, t] { choose(t); });
            targets->addWidget(b);
        }
        targets->addStretch(1);
        col->addLayout(targets);
        if (copying)
            col->addWidget(copyText(kCopyingLine, kCopyHint, body));
        auto *cancel = copyButton(QStringLiteral("Cancel"), widgets::Ghost, body);
        cancel->setEnabled(!busy());
        QObject::connect(cancel, &QPushButton::clicked, q, [this] { q->close(); });
        footer << cancel;
    } else if (screen == Conflict) {
        // Relies on choose() having set target before it switched to this screen; target is
        // dereferenced here and for both copy buttons.
        col->addWidget(copyText(copyConflictWarning(target->label, props.name, peek),
                            QStringLiteral("QLabel { color: {--warn-text}; background: {--warn-bg}; border: 1px solid {--warn-border};"
                                           " border-radius: 8px; padding: 8px 10px; font-size: 13px; }"),
                            body));
        col->addWidget(copyText(QStringLiteral("Either way, files that are already there are never added twice."), kCopyHint, body));
        col->addWidget(errorBox(body));
        col->addWidget(picker(body));
        if (checking)
            col->addWidget(copyText(kCopyChecking, kCopyHint, body));
        else
            for (const SurgeonConflict &c : conflicts)
                col->addWidget(conflictCard(c, body));
        // Copying also waits for the conflict check. The list is empty while it runs, so a copy
        // started then would go out without any answers for the surgeons.
        const bool enabled = canCopy() && !checking;
        const auto action = [&](const QString &label, const QString &hint, int look, const QString &mode) {
            auto *cell = new QVBoxLayout;
            cell->setSpacing(2);
            auto *b = copyButton(label, look, body);
            b->setEnabled(enabled);
            // A copy of the target, since the click comes long after this function has returned
            // and its local references are gone.
            const CopyTarget t = *target;
            QObject::connect(b, &QPushButton::clicked, q, [this, t, mode] { runCopy(t, mode); });
            cell->addWidget(b);
            cell->addWidget(copyText(hint, kCopyHint, body));
            return cell;
        };
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        row->addLayout(action(QStringLiteral("Only add what’s missing"), QStringLiteral("Leaves everything already written there untouched."),
                              widgets::Primary, QStringLiteral("fill")),
                       1);
        row->addLayout(action(QStringLiteral("Overwrite with my version"),
                              QStringLiteral("Replaces the program’s text for the surgeons you picked."), widgets::Base,
                              QStringLiteral("replace")),
                       1);
        col->addLayout(row);
        if (copying)
            col->addWidget(copyText(kCopyingLine, kCopyHint, body));
        auto *back = copyButton(QStringLiteral("Back"), widgets::Ghost, body);
        back->setEnabled(!busy());
        QObject::connect(back, &QPushButton::clicked, q, [this] {
            screen = First;
            error.clear();
            // Makes a check that is still running outdated. Its answer will be dropped and so
            // cannot lower checking, which is why that is done here too.
            ++conflictSeq;
            checking = false;
            render();
        });
        footer << back;
    } else {
        for (const QString &line : copyResultSentences(result))
            col->addWidget(copyText(line, kCopyBody, body, true));
        col->addWidget(errorBox(body));
        auto *closeButton = copyButton(QStringLiteral("Close"), widgets::Ghost, body);
        closeButton->setEnabled(!opening);
        QObject::connect(closeButton, &QPushButton::clicked, q, [this] { q->close(); });
        auto *open = copyButton(opening ? QStringLiteral("Opening…")
                                    : (props.inProgram ? QStringLiteral("Open in my vault") : QStringLiteral("Open in program")),
                            widgets::Primary, body);
        open->setEnabled(!opening && bool(ports.openDestination));
        QObject::connect(open, &QPushButton::clicked, q, [this] { openDestination(); });
        footer << closeButton << open;
    }
    col->addStretch(1);
    q->shell_->setBody(body);
    q->shell_->setFooter(footer);
    q->shell_->refit();
    // Once the new controls are polished and shown, the card fits them again.
    QPointer<widgets::DialogShell> shell = q->shell_;
    QMetaObject::invokeMethod(shell, [shell] {
        if (shell)
            shell->refit();
    }, Qt::QueuedConnection);
}

void CopyToScopeModal::Private::loadSurgeons()
{
    // Without a way to list surgeons the list stays empty, and canCopy() then allows the copy with
    // no selection.
    if (!isProcedure() || !ports.publishableSurgeons)
        return;
    loadingSurgeons = true;
    // The lambda captures nothing and takes its values as parameters, because those are kept in
    // the coroutine's frame, while captures would vanish with the temporary lambda at the first
    // wait. The other coroutines here are written the same way.
    [](Private *d, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        QList<SurgeonRef> list;
        try {
            QCoro::Task<QList<SurgeonRef>> reading = d->ports.publishableSurgeons(d->props.id);
            list = co_await reading;
        } catch (...) {
            // A list that cannot be read copies the procedure without cards.
            bc::logCaught(QStringLiteral("[BramblecrestTransfer] surgeons with cards could not be read"));
        }
        if (!*alive)
            co_return;
        d->loadingSurgeons = false;
        d->surgeons = list;
        // A single surgeon is selected at once, as the picker is hidden for one. With two or more
        // nothing is preselected, and the target buttons stay disabled until the user ticks
        // someone.
        if (list.size() == 1)
            d->selected = {list.first().id};
        d->render();
        emit d->q->settled();
    }(this, alive);
}

// Starts from a target button. Anything other than a procedure is copied at once with "fill"; a
// procedure is copied at once with "replace" if the destination cannot be inspected or does not
// hold it, and otherwise goes to the conflict screen.
void CopyToScopeModal::Private::choose(const CopyTarget &t)
{
    if (!canCopy())
        return;
    error.clear();
    if (!isProcedure()) {
        runCopy(t, QStringLiteral("fill"));
        return;
    }
    if (!ports.inspectTarget) {
        runCopy(t, QStringLiteral("replace"));
        return;
    }
    peeking = true;
    render();
    [](Private *d, std::shared_ptr<bool> alive, CopyTarget t) -> QCoro::Task<void> {
        db::PeekVaultResult found;
        try {
            QCoro::Task<db::PeekVaultResult> peeking = d->ports.inspectTarget(t, d->props.name);
            found = co_await peeking;
        } catch (...) {
            // An unreadable destination reads as one without the procedure.
            bc::logCaught(QStringLiteral("[BramblecrestTransfer] destination could not be read"));
        }
        if (!*alive)
            co_return;
        // Must come before runCopy(), which returns without copying while busy() is true, and
        // peeking is part of busy().
        d->peeking = false;
        if (!found.exists) {
            d->runCopy(t, QStringLiteral("replace"));
            co_return;
        }
        d->target = t;
        d->peek = found;
        d->screen = Conflict;
        d->conflicts.clear();
        // Comes after target and the new screen are set, since it returns without asking when
        // there is no target.
        d->askConflicts();
        d->render();
        emit d->q->settled();
    }(this, alive, t);
}

void CopyToScopeModal::Private::askConflicts()
{
    // Each call takes a new number. If ticking two boxes quickly sends requests 4 and 5, answer 4
    // no longer equals conflictSeq and is ignored, whichever arrives first.
    const quint64 seq = ++conflictSeq;
    conflicts.clear();
    if (!ports.inspectConflicts || !target || selected.isEmpty()) {
        // An earlier request may still be running, and its answer will now be dropped, so the
        // checking state has to end here or the copy buttons would stay disabled.
        checking = false;
        return;
    }
    checking = true;
    [](Private *d, std::shared_ptr<bool> alive, quint64 seq, CopyTarget t, QStringList ids) -> QCoro::Task<void> {
        QList<SurgeonConflict> found;
        QString failure;
        try {
            QCoro::Task<QList<SurgeonConflict>> asking = d->ports.inspectConflicts(t, d->props.id, d->props.name, ids);
            found = co_await asking;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        // An answer for an older selection or target is dropped.
        if (!*alive || seq != d->conflictSeq)
            co_return;
        d->checking = false;
        d->conflicts = found;
        if (!failure.isEmpty())
            d->error = failure;
        d->fetchPhotos();
        d->render();
        emit d->q->settled();
    }(this, alive, seq, *target, selected);
}

void CopyToScopeModal::Private::fetchPhotos()
{
    if (!ports.photo)
        return;
    for (const SurgeonConflict &c : conflicts) {
        if (!c.photoConflict)
            continue;
        // Pairs of storage path and local path, the local one filled only when my photo has no
        // storage path. With an empty storage path and "/tmp/a.jpg" the pair is ("", "/tmp/a.jpg")
        // and the key "/tmp/a.jpg"; if both are empty the photo is skipped.
        const QList<std::pair<QString, QString>> wanted = {{c.theirsPhotoStorage, QString()},
                                                           {c.minePhotoStorage, c.minePhotoStorage.isEmpty() ? c.minePhotoPath : QString()}};
        for (const auto &[storage, local] : wanted) {
            const QString key = storage.isEmpty() ? local : storage;
            if (key.isEmpty() || photos.contains(key))
                continue;
            // The empty entry marks the photo as asked for, so checking the conflicts again does
            // not load it twice. It also stays after a failure, so a photo that could not be
            // loaded is not tried again while this dialog lives.
            photos.insert(key, QPixmap());
            [](Private *d, std::shared_ptr<bool> alive, QString storage, QString local, QString key) -> QCoro::Task<void> {
                QPixmap px;
                try {
                    QCoro::Task<QPixmap> loading = d->ports.photo(storage, local);
                    px = co_await loading;
                } catch (...) {
                    bc::logCaught(QStringLiteral("[BramblecrestTransfer] surgeon photo not shown"));
                }
                if (!*alive || px.isNull())
                    co_return;
                d->photos.insert(key, px);
                d->render();
            }(this, alive, storage, local, key);
        }
    }
}

void CopyToScopeModal::Private::runCopy(const CopyTarget &t, const QString &mode)
{
    // The buttons stay enabled until the queued redraw, so a second click can still get here and
    // must not start another copy.
    if (busy())
        return;
    copying = true;
    error.clear();
    render();
    [](Private *d, std::shared_ptr<bool> alive, CopyTarget t, QString mode) -> QCoro::Task<void> {
        CopyResult r;
        QString failure;
        try {
            if (d->isProcedure()) {
                // No value means the procedure has no listed surgeons; otherwise the ticked ids
                // are passed.
                std::optional<QStringList> ids;
                if (!d->surgeons.isEmpty())
                    ids = d->selected;
                // The answers go along only from the conflict screen. Back leaves the old
                // conflicts in place, and a copy started from the first screen must not send
                // answers given for an earlier check.
                QCoro::Task<CopyResult> copying =
                    d->ports.copyProcedure(d->props.id, t, ids, mode, d->screen == Conflict ? d->surgeonChoices() : std::nullopt);
                r = co_await copying;
            } else {
                QCoro::Task<CopyResult> copying = d->ports.copyEntity(d->props.kind, d->props.id, t, mode);
                r = co_await copying;
            }
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        if (!*alive)
            co_return;
        d->copying = false;
        if (failure.isEmpty()) {
            // The target and the name are completed here because the result screen's open button
            // uses both. The target is always the one chosen, while the name falls back to the
            // item's own when the copy returned none.
            d->result = r;
            d->result.target = t;
            if (d->result.procName.isEmpty())
                d->result.procName = d->props.name;
            d->screen = Result;
        } else {
            // The screen does not change, so the error appears above the same selection and
            // answers and the user can try again.
            d->error = failure;
        }
        d->render();
        emit d->q->settled();
    }(this, alive, t, mode);
}

void CopyToScopeModal::Private::openDestination()
{
    if (opening || !ports.openDestination)
        return;
    opening = true;
    error.clear();
    render();
    [](Private *d, std::shared_ptr<bool> alive, CopyTarget t, QString name) -> QCoro::Task<void> {
        QString failure;
        try {
            QCoro::Task<void> opening = d->ports.openDestination(t, name);
            co_await opening;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        if (!*alive)
            co_return;
        d->opening = false;
        if (failure.isEmpty()) {
            // close() lowers the alive flag and schedules the deletion, so the coroutine returns
            // straight away without drawing or signalling.
            d->q->close();
            co_return;
        }
        d->error = failure;
        d->render();
        emit d->q->settled();
    }(this, alive, result.target, result.procName);
}

CopyToScopeModal::CopyToScopeModal(QWidget *window, CopyModalProps props, CopyModalPorts ports)
    : QObject(window), d(std::make_unique<Private>())
{
    d->q = this;
    d->props = std::move(props);
    d->ports = std::move(ports);
    const QString title = d->props.inProgram ? QStringLiteral("Copy to my vault") : QStringLiteral("Publish to Program");
    shell_ = new widgets::DialogShell(window, {QStringLiteral("copy-scope-title"), title, d->props.name,
                                               [this] {
                                                   // Requests to close from the shell are ignored while
                                                   // something is copying, opening or being looked up.
                                                   if (!d->busy())
                                                       close();
                                               },
                                               600});
    shell_->setAccessibleName(title);
    shell_->installEventFilter(this);
    // Called before the first draw so that loadingSurgeons is already set and the target buttons
    // start disabled until the list is known.
    d->loadSurgeons();
    d->draw();
}

CopyToScopeModal::~CopyToScopeModal()
{
    *d->alive = false;
    // Needed when the modal is destroyed without close(), for example along with its window; after
    // close() the pointer is null and this does nothing.
    delete shell_.data();
}

void CopyToScopeModal::close()
{
    // A second call ends here, so onClose runs at most once.
    if (!shell_)
        return;
    *d->alive = false;
    shell_->hide();
    // Deletion is deferred because close() is reached from click handlers of the shell's own
    // buttons and from a running coroutine.
    shell_->deleteLater();
    shell_ = nullptr;
    if (d->props.onClose)
        d->props.onClose();
    deleteLater();
}

CopyToScopeModal::Screen CopyToScopeModal::screen() const { return d->screen; }
QString CopyToScopeModal::errorText() const { return d->error; }
bool CopyToScopeModal::busy() const { return d->busy(); }

bool CopyToScopeModal::eventFilter(QObject *watched, QEvent *event)
{
    // A press on the backdrop closes the dialog, unless a copy runs.
    if (watched == shell_ && event->type() == QEvent::MouseButtonPress && !d->busy()) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (!shell_->card()->geometry().contains(press->position().toPoint())) {
            // Queued so that the shell is not hidden and released while it is still handling this
            // press.
            QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace bc::workspaces
