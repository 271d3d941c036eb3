/*
 * Takes a card from preparation to a share link and lets the user copy or stop that link.
 * prepare() fetches the snapshot and its flags, the tick box unlocks create(), and a link switches
 * draw() to the second screen, where stop() can end it. These three steps work alike: they await a
 * port, give up if the dialog has closed, store the result or error text, ask for a redraw and
 * emit settled(). The state is kept in Private, so the widgets can be rebuilt from it at any time.
 */
#include "workspaces/ui/shareCardDialog.h"

#include "core/error.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::workspaces {

namespace {

// Rich text is for the fixed sentences with bold words; anything variable, such as error messages,
// must keep the plain default. The tags are cut from the accessible name so that a screen reader
// does not speak them.
QLabel *shareText(const QString &t, const QString &css, QWidget *parent, bool rich = false)
{
    auto *l = new QLabel(t, parent);
    l->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    l->setWordWrap(true);
    QString plain = t;
    plain.remove(QStringLiteral("<b>")).remove(QStringLiteral("</b>"));
    l->setAccessibleName(plain);
    widgets::setThemedStyle(l, css);
    return l;
}

QPushButton *shareButton(const QString &label, int look, QWidget *parent)
{
    auto *b = new QPushButton(label, parent);
    // Some labels begin with a space, such as " Copy", which the spoken name should not have.
    b->setAccessibleName(label.trimmed());
    b->setStyleSheet(widgets::buttonStyle(look));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

const QString kShareBody = QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; }");
const QString kShareHint = QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12.5px; }");
const QString kShareWarn = QStringLiteral("QLabel { color: {--warn-text}; background: {--warn-bg}; border: 1px solid {--warn-border};"
                                          " border-radius: 8px; padding: 8px 10px; font-size: 13px; }");

} // namespace

struct ShareCardDialog::Private {
    ShareCardDialog *q;
    ShareDialogPorts ports;
    std::optional<PreparedShare> prepared;
    std::optional<ShareLink> link;
    QString error;
    bool preparing = true;
    bool ticked = false;
    bool creating = false;
    bool stopping = false;
    bool stopped = false;
    bool copied = false;
    bool renderQueued = false;
    // Shared with the running coroutines, which hold their own copy. close() and the destructor
    // set it to false, and a coroutine must test it after its await before touching Private, which
    // may be freed by then.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    bool busy() const { return creating || stopping; }
    // Queues one draw() for the next turn of the event loop, however often it is called before
    // that. The delay also lets a click or toggle handler return before its own widget is
    // replaced.
    void render()
    {
        if (renderQueued)
            return;
        renderQueued = true;
        QMetaObject::invokeMethod(q, [this] {
            renderQueued = false;
            draw();
        }, Qt::QueuedConnection);
    }
    void draw();
    void prepare();
    void create();
    void stop();
};

// Builds a new body and footer from the state and hands both to the shell. A queued draw can still
// arrive after close(), so a missing shell ends it here.
void ShareCardDialog::Private::draw()
{
    if (!q->shell_)
        return;
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    QList<QWidget *> footer;
    // Made before the branch because both screens use it, each at its own place in the column. It
    // stays hidden while there is no error.
    auto *errorBox = shareText(error, QStringLiteral("QLabel { color: {--danger-text}; background: {--danger-bg}; border: 1px solid {--danger-border};"
                                                     " border-radius: 8px; padding: 8px 10px; font-size: 13px; }"),
                               body);
    errorBox->setObjectName(QStringLiteral("shareError"));
    errorBox->setVisible(!error.isEmpty());
    if (!link) {
        col->addWidget(shareText(QStringLiteral("Anyone with the link sees a read-only copy. It stops working after 30 days, or when you stop it."),
                                 kShareBody, body));
        col->addWidget(shareText(QStringLiteral("<b>Shared:</b> positioning, steps, case cart, implants, pearls and post-op."), kShareHint, body, true));
        col->addWidget(shareText(QStringLiteral("<b>Never shared:</b> photos, X-rays, files, notes, the op note, Overview, Evidence and Videos."),
                                 kShareHint, body, true));
        if (preparing)
            col->addWidget(shareText(QStringLiteral("Getting the card ready…"), kShareHint, body));
        // The tick box needs a prepared card. If prepare() failed there is none, so Create link
        // stays disabled and the error is shown with Cancel.
        if (prepared) {
            if (const QString warning = patientDataWarning(prepared->flags); !warning.isEmpty())
                col->addWidget(shareText(warning, kShareWarn, body));
            auto *box = new QCheckBox(QStringLiteral("No patient names, MRNs, birthdays or case dates on this card."), body);
            box->setAccessibleName(box->text());
            // Set before connecting, so restoring the tick on a redraw does not count as a toggle
            // and queue yet another redraw.
            box->setChecked(ticked);
            box->setEnabled(!busy());
            QObject::connect(box, &QCheckBox::toggled, q, [this](bool on) {
                ticked = on;
                render();
            });
            col->addWidget(box);
        }
        col->addWidget(errorBox);
        auto *cancel = shareButton(QStringLiteral("Cancel"), widgets::Ghost, nullptr);
        cancel->setEnabled(!busy());
        QObject::connect(cancel, &QPushButton::clicked, q, [this] { q->close(); });
        auto *make = shareButton(creating ? QStringLiteral("Making the link…") : QStringLiteral("Create link"), widgets::Primary, nullptr);
        make->setEnabled(prepared && ticked && !busy());
        QObject::connect(make, &QPushButton::clicked, q, [this] { create(); });
        footer << cancel << make;
    } else {
        if (stopped)
            col->addWidget(shareText(QStringLiteral("Sharing stopped. The link no longer works."), kShareWarn, body));
        else
            col->addWidget(shareText(QStringLiteral("✓ Link ready. Send it to a co-resident."),
                                     QStringLiteral("QLabel { color: {--success-text}; font-size: 13.5px; font-weight: 600; }"), body));
        auto *row = new QHBoxLayout;
        auto *field = new QLineEdit(link->link, body);
        field->setReadOnly(true);
        field->setAccessibleName(QStringLiteral("Share link"));
        field->installEventFilter(q);
        row->addWidget(field, 1);
        auto *copy = shareButton(copied ? QStringLiteral(" Copied") : QStringLiteral(" Copy"), widgets::Base, body);
        // A failed copy also takes back an earlier "Copied". The field beside the button still
        // holds the link, so it can be selected by hand.
        QObject::connect(copy, &QPushButton::clicked, q, [this] {
            const bool ok = ports.copy ? ports.copy(link->link) : false;
            copied = ok;
            error = ok ? QString() : QStringLiteral("Copy did not work here. Select the link and copy it.");
            render();
        });
        row->addWidget(copy);
        col->addLayout(row);
        QString hint;
        // The date is left out once sharing has stopped, when the link has no expiry, or when the
        // date formats to nothing; the rest of the hint stays.
        if (link->expiresAt && !stopped)
            if (const QString date = formatShareDate(*link->expiresAt); !date.isEmpty())
                hint = QStringLiteral("Works until %1. ").arg(date);
        hint += QStringLiteral("Anyone who saves it keeps their copy. Later edits don’t change it; share again for a fresh one.");
        col->addWidget(shareText(hint, kShareHint, body));
        col->addWidget(errorBox);
        if (!stopped) {
            auto *stopButton = shareButton(stopping ? QStringLiteral("Stopping…") : QStringLiteral("Stop sharing"), widgets::Ghost, nullptr);
            stopButton->setEnabled(!busy());
            QObject::connect(stopButton, &QPushButton::clicked, q, [this] { stop(); });
            footer << stopButton;
        }
        auto *done = shareButton(QStringLiteral("Done"), widgets::Primary, nullptr);
        done->setEnabled(!busy());
        QObject::connect(done, &QPushButton::clicked, q, [this] { q->close(); });
        footer << done;
    }
    col->addStretch(1);
    q->shell_->setBody(body);
    q->shell_->setFooter(footer);
    q->shell_->refit();
    // The second fit runs one turn later, after the events posted by swapping the content have
    // been handled. The QPointer covers a shell deleted in between.
    QPointer<widgets::DialogShell> shell = q->shell_;
    QMetaObject::invokeMethod(shell, [shell] {
        if (shell)
            shell->refit();
    }, Qt::QueuedConnection);
}

// The lambda captures nothing and gets what it needs as parameters, because those are copied into
// the coroutine frame while captures would die with the temporary lambda. preparing is already
// true from its initialiser, so the first draw shows the waiting text.
void ShareCardDialog::Private::prepare()
{
    [](Private *d, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        std::optional<PreparedShare> ready;
        QString failure;
        try {
            QCoro::Task<PreparedShare> preparing = d->ports.prepare();
            ready = co_await preparing;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        if (!*alive)
            co_return;
        d->preparing = false;
        d->prepared = ready;
        d->error = failure;
        d->render();
        emit d->q->settled();
    }(this, alive);
}

// Does nothing without a snapshot, without the tick or while another step runs. creating must be
// set before the coroutine starts: a port that finishes at once resets it to false, and setting it
// afterwards would leave the dialog busy for good. On failure link stays empty, so the first
// screen returns with the error and the tick kept.
void ShareCardDialog::Private::create()
{
    if (!prepared || !ticked || busy())
        return;
    creating = true;
    error.clear();
    render();
    [](Private *d, std::shared_ptr<bool> alive, formats::Json snapshot) -> QCoro::Task<void> {
        std::optional<ShareLink> made;
        QString failure;
        try {
            QCoro::Task<ShareLink> creating = d->ports.create(snapshot);
            made = co_await creating;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        if (!*alive)
            co_return;
        d->creating = false;
        d->link = made;
        d->error = failure;
        d->render();
        emit d->q->settled();
    }(this, alive, prepared->snapshot);
}

// Asks first, so a "no" leaves the state untouched. stopped is set only when the port raised no
// error; after a failure the link stays, and so does the Stop sharing button for another try.
void ShareCardDialog::Private::stop()
{
    if (!link || busy())
        return;
    const QString question =
        QStringLiteral("Stop sharing this link? It stops working right away. Anyone who already saved the card keeps their copy.");
    const bool yes = ports.confirmStop ? ports.confirmStop(question) : store::confirmDialog(question, QStringLiteral("Stop sharing"));
    if (!yes)
        return;
    stopping = true;
    error.clear();
    render();
    [](Private *d, std::shared_ptr<bool> alive, QString id) -> QCoro::Task<void> {
        QString failure;
        try {
            QCoro::Task<StoppedLink> stopping = d->ports.stop(id);
            co_await stopping;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        if (!*alive)
            co_return;
        d->stopping = false;
        d->stopped = failure.isEmpty();
        d->error = failure;
        d->render();
        emit d->q->settled();
    }(this, alive, link->id);
}

// Connects the dialog to the real services. services and client are captured by reference and must
// outlive the ports. confirmStop and copy are left unset here, so the dialog falls back to
// store::confirmDialog and the clipboard.
ShareDialogPorts shareDialogPorts(store::StoreServices &services, CardShareClient &client, CopyPorts copy, QString procedureId,
                                  QString surgeonId, std::function<bool(const QString &)> isLibrarySurgeon)
{
    ShareDialogPorts p;
    p.prepare = [&services, copy, procedureId, surgeonId, isLibrarySurgeon]() -> QCoro::Task<PreparedShare> {
        // Saving comes before the card is prepared, so that edits still pending are not left out
        // of the shared copy.
        services.save.saveIfChanged(true);
        // Read when prepare runs, not when the ports are made. Any scope other than "workspace"
        // counts as personal.
        const bool personal = services.state().activeScope != QLatin1String("workspace");
        QCoro::Task<PreparedShare> preparing = prepareShareCard(procedureId, surgeonId, personal, isLibrarySurgeon, copy);
        co_return co_await preparing;
    };
    p.create = [&client](formats::Json snapshot) { return client.create(std::move(snapshot)); };
    p.stop = [&client](QString id) { return client.revoke(std::move(id)); };
    return p;
}

ShareCardDialog::ShareCardDialog(QWidget *window, QString procedureName, QString surgeonName, ShareDialogPorts ports)
    : QObject(window), d(std::make_unique<Private>())
{
    d->q = this;
    d->ports = std::move(ports);
    // Reading the text back tells whether the clipboard took it. A mismatch returns false, and the
    // dialog then asks the user to copy by hand.
    if (!d->ports.copy)
        d->ports.copy = [](const QString &text) {
            QClipboard *clip = QGuiApplication::clipboard();
            if (!clip)
                return false;
            clip->setText(text);
            return clip->text() == text;
        };
    shell_ = new widgets::DialogShell(window, {QStringLiteral("share-card-title"), QStringLiteral(" Share this card"),
                                               QStringLiteral("%1 · %2").arg(surgeonName, procedureName),
                                               [this] {
                                                   if (!d->busy())
                                                       close();
                                               },
                                               520});
    shell_->setAccessibleName(QStringLiteral("Share this card"));
    shell_->installEventFilter(this);
    // The first draw is direct, so the shell has its content before prepare() starts; later ones
    // go through render().
    d->draw();
    d->prepare();
}

// Covers the case where the window is destroyed without close(). After close() the shell pointer
// is null and the delete does nothing.
ShareCardDialog::~ShareCardDialog()
{
    *d->alive = false;
    delete shell_.data();
}

// Safe to call twice, since the second call finds no shell. It does not test busy() itself; its
// callers do. Deletion is deferred because the call often comes from a button inside the shell.
// Cancelling during preparation is allowed: the task runs on and its result is dropped.
void ShareCardDialog::close()
{
    if (!shell_)
        return;
    *d->alive = false;
    shell_->hide();
    shell_->deleteLater();
    shell_ = nullptr;
    deleteLater();
}

QString ShareCardDialog::errorText() const { return d->error; }
std::optional<ShareLink> ShareCardDialog::link() const { return d->link; }

bool ShareCardDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Focusing the link selects it, ready to copy by hand.
    if (auto *field = qobject_cast<QLineEdit *>(watched); field && event->type() == QEvent::FocusIn) {
        // Deferred because the mouse press that gives the focus is handled after this event and
        // would clear the selection. With the field as context, the timer is dropped if a redraw
        // deletes the field first.
        QTimer::singleShot(0, field, [field] { field->selectAll(); });
        return false;
    }
    // A press outside the card closes the dialog, except while a link is being made or stopped.
    // The close is queued because the shell is still handling this very event.
    if (watched == shell_ && event->type() == QEvent::MouseButtonPress && !d->busy()) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (!shell_->card()->geometry().contains(press->position().toPoint())) {
            QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace bc::workspaces
