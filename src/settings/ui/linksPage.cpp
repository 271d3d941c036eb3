/*
 * Shows the user's links in sections and keeps them in step with the account. The actions that
 * change links write through links_ and then call refresh(), which draws the locally read state at
 * once and starts a sync whose answer is drawn later, if it still applies. Drawing means
 * rebuild(): the sections are thrown away and made anew from view_, icons_ and claimFailed_, so
 * those have to be set before it is called. Refreshes also come from a change of account, from
 * link changes reported by links_ and from the window becoming active. The async steps hold the
 * page by QPointer and check it after each wait.
 */
#include "settings/ui/linksPage.h"

#include "store/dialogs.h"
#include "store/selectors.h"
#include "widgets/dialogShell.h"
#include "widgets/disabledFade.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

constexpr int kPageWidth = 760;

// These titles are also keys: makeSection() stores them in the sectionTitle property and section()
// compares against it. The heading on screen is upper-cased, the property is not.
const QString kReference = QStringLiteral("Reference");
const QString kMine = QStringLiteral("My Links");
const QString kDevice = QStringLiteral("On this computer only");

QColor token(const char *name) { return QColor(widgets::themeToken(name)); }

// The small glyphs of the page, drawn in a colour of the theme.
enum class Glyph { Link, Plus, Open, Remove };

// Draws on a grid of 24 by 24 units whatever the size asked for. For size 16 at a pixel ratio of 2
// the pixmap has 32 by 32 pixels, the painter works in 16 logical units, and the scale of 16/24
// fits the grid into them; the pen of 2 units comes out about 1.3 logical units wide.
QPixmap glyph(Glyph g, const QColor &color, int size, qreal dpr)
{
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (g) {
    case Glyph::Link: {
        // Two capsules side by side along a line turned by 45 degrees. They run from -9.5 to 0.5
        // and from -0.5 to 9.5, so they overlap by one unit in the middle and read as joined. The
        // saved state undoes the move and the turn afterwards.
        p.save();
        p.translate(12, 12);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-9.5, -3.5, 10, 7), 3.5, 3.5);
        p.drawRoundedRect(QRectF(-0.5, -3.5, 10, 7), 3.5, 3.5);
        p.restore();
        break;
    }
    case Glyph::Plus:
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case Glyph::Open: {
        QPainterPath box;
        box.moveTo(18, 13);
        box.lineTo(18, 19);
        box.lineTo(5, 19);
        box.lineTo(5, 6);
        box.lineTo(11, 6);
        p.drawPath(box);
        p.drawLine(QPointF(14, 4), QPointF(20, 4));
        p.drawLine(QPointF(20, 4), QPointF(20, 10));
        p.drawLine(QPointF(20, 4), QPointF(10, 14));
        break;
    }
    case Glyph::Remove:
        p.drawLine(QPointF(4, 7), QPointF(20, 7));
        p.drawLine(QPointF(9, 7), QPointF(9, 4.5));
        p.drawLine(QPointF(9, 4.5), QPointF(15, 4.5));
        p.drawLine(QPointF(15, 4.5), QPointF(15, 7));
        p.drawRoundedRect(QRectF(6, 7, 12, 13), 1.5, 1.5);
        p.drawLine(QPointF(10, 11), QPointF(10, 16));
        p.drawLine(QPointF(14, 11), QPointF(14, 16));
        break;
    }
    // Painting has to end before the pixmap it paints on is handed out.
    p.end();
    return pm;
}

// Plain text keeps Qt from reading markup in the string, so it shows as written.
QLabel *mutedText(const QString &text)
{
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(l, QStringLiteral("QLabel { color: {--text-muted}; font-size: {--text-sm}; }"));
    return l;
}

QString quoted(const QString &text) { return QStringLiteral("\"%1\"").arg(text); }

} // namespace

// Builds the fixed parts once: the button, the form and an empty column for the sections. The
// subscriptions come last because their callbacks refresh, and a refresh needs sectionsCol_ to be
// there.
LinksPage::LinksPage(store::Store &store, LinksActions &links, QWidget *parent) : QWidget(parent), store_(store), links_(links)
{
    setObjectName(QStringLiteral("linksPage"));
    setAccessibleName(QStringLiteral("Links"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *holder = new QWidget;
    auto *centre = new QHBoxLayout(holder);
    centre->setContentsMargins(24, 22, 24, 32);
    auto *page = new QWidget;
    page->setMaximumWidth(kPageWidth);
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);
    centre->addStretch(1);
    // The stretch of 100 against 1 on each side gives the page nearly all the width until it
    // reaches its maximum of 760. Beyond that the two sides share the rest and keep it centred.
    centre->addWidget(page, 100);
    centre->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll);

    // 1. " Add Link".
    addToggle_ = new QPushButton(QStringLiteral(" Add Link"));
    addToggle_->setAccessibleName(QStringLiteral("Add Link"));
    addToggle_->setCursor(Qt::PointingHandCursor);
    addToggle_->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    addToggle_->setIcon(QIcon(glyph(Glyph::Plus, token("--text-inverse"), 16, devicePixelRatioF())));
    connect(addToggle_, &QPushButton::clicked, this, [this] {
        // The button is a toggle. Closing this way goes through closeForm(), so text typed so far
        // is dropped, just as with Cancel.
        if (form_->isVisible()) {
            closeForm();
            return;
        }
        form_->show();
        // Puts the cursor in the first field, where typing, Return and Escape work at once, since
        // the last two are handled only in the fields.
        label_->setFocus();
    });
    auto *topRow = new QHBoxLayout;
    topRow->addWidget(addToggle_);
    topRow->addStretch(1);
    col->addLayout(topRow);

    // 2. The line under it.
    col->addWidget(mutedText(QStringLiteral("Quick access to the sites you use most. Click ") + quoted(QStringLiteral("Open")) +
                             QStringLiteral(" to launch a link in your browser.")));

    // 3. The add form.
    form_ = new QFrame;
    form_->setObjectName(QStringLiteral("linksForm"));
    form_->setAttribute(Qt::WA_StyledBackground, true);
    form_->setAccessibleName(QStringLiteral("New link"));
    widgets::setThemedStyle(form_, QStringLiteral("QFrame#linksForm { background: {--bg-white}; border: 1px solid {--border};"
                                                  " border-radius: 10px; }"
                                                  "QLineEdit { background: {--bg-page}; color: {--text-primary}; border: 1px solid"
                                                  " {--border}; border-radius: 6px; padding: 6px 8px; }"
                                                  "QLineEdit:focus { border-color: {--accent}; }"
                                                  "QLabel { color: {--text-secondary}; font-size: {--text-xs}; font-weight: 600; }"));
    auto *formCol = new QVBoxLayout(form_);
    formCol->setContentsMargins(16, 14, 16, 14);
    formCol->setSpacing(8);
    auto *fields = new QHBoxLayout;
    fields->setSpacing(12);
    // Makes one labelled field and stores it in the member passed by reference. The lambda borrows
    // local variables and is used only inside the constructor; the handlers it connects capture
    // just the page.
    auto field = [&](const QString &name, const QString &placeholder, QLineEdit *&edit) {
        auto *c = new QVBoxLayout;
        c->setSpacing(4);
        auto *l = new QLabel(name);
        edit = new QLineEdit;
        edit->setAccessibleName(name);
        edit->setPlaceholderText(placeholder);
        // Limits typed and pasted text alike, in both fields.
        edit->setMaxLength(2048);
        // Lets eventFilter() see Escape before the field does.
        edit->installEventFilter(this);
        l->setBuddy(edit);
        c->addWidget(l);
        c->addWidget(edit);
        fields->addLayout(c, 1);
        connect(edit, &QLineEdit::textChanged, this, [this] { updateSave(); });
        connect(edit, &QLineEdit::returnPressed, this, [this] { saveForm(); });
    };
    field(QStringLiteral("Label"), QStringLiteral("e.g. Journal Club"), label_);
    field(QStringLiteral("URL"), QStringLiteral("example.org"), url_);
    formCol->addLayout(fields);
    auto *formButtons = new QHBoxLayout;
    formButtons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_->setAccessibleName(QStringLiteral("Cancel"));
    cancel_->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
    save_ = new QPushButton(QStringLiteral("Save"));
    save_->setAccessibleName(QStringLiteral("Save"));
    save_->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    new widgets::DisabledFade(save_);
    connect(cancel_, &QPushButton::clicked, this, [this] { closeForm(); });
    connect(save_, &QPushButton::clicked, this, [this] { saveForm(); });
    formButtons->addWidget(cancel_);
    formButtons->addWidget(save_);
    formCol->addLayout(formButtons);
    form_->hide();
    col->addWidget(form_);
    // Needs both fields and the button to exist. They start empty, so Save starts disabled.
    updateSave();

    // 4.–6. The sections.
    sectionsCol_ = new QVBoxLayout;
    sectionsCol_->setSpacing(14);
    col->addLayout(sectionsCol_);
    col->addStretch(1);

    // The callback is held by links_, outside the page's own connections, so it must be able to
    // tell that the page is gone.
    QPointer<LinksPage> self(this);
    unsubscribe_ = links_.onLinksChanged([self] {
        // A pull brought link rows: shown once the current turn of the event loop ends.
        if (self)
            QMetaObject::invokeMethod(self, [self] {
                // Checked a second time, because the page may have been deleted between the
                // queuing and this call.
                if (self)
                    self->refresh();
            }, Qt::QueuedConnection);
    });
    // The page opening and every change of the signed-in account.
    store::bindSelector(
        this, store_, [](const store::StoreState &s) { return s.authUser ? s.authUser->id : QString(); },
        [this](const QString &) {
            // A failed claim belongs to the account that made it; without the reset its message
            // could show up under the next one.
            claimFailed_ = false;
            refresh();
        });
}

// Ends the subscription, so links_ does not go on holding a callback for a page that no longer
// exists.
LinksPage::~LinksPage()
{
    if (unsubscribe_)
        unsubscribe_();
}

void LinksPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window regaining focus refreshes the page.
    if (QWidget *w = window(); w && w != watchedWindow_) {
        if (watchedWindow_)
            watchedWindow_->removeEventFilter(this);
        watchedWindow_ = w;
        w->installEventFilter(this);
    }
}

void LinksPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The glyphs are drawn in the theme's colours: drawn again after a theme switch.
    if (event->type() == QEvent::PaletteChange && sections_) {
        for (QPushButton *b : {addToggle_, save_})
            b->setStyleSheet(widgets::buttonStyle(widgets::Primary));
        cancel_->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
        addToggle_->setIcon(QIcon(glyph(Glyph::Plus, token("--text-inverse"), 16, devicePixelRatioF())));
        // Queued so that the child widgets are replaced after the palette event has been dealt
        // with, not in the middle of it.
        QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    }
}

bool LinksPage::eventFilter(QObject *watched, QEvent *event)
{
    // A hidden page skips the refresh. The event is not consumed, so the window still gets it.
    if (watched == watchedWindow_ && event->type() == QEvent::WindowActivate && isVisible())
        refresh();
    if ((watched == label_ || watched == url_) && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        closeForm();
        // Returning true ends the key press here, so Escape closes the form and does not travel on
        // to whatever else would react to it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Draws twice when signed in: first what readState() gives, so that the page does not wait for the
// network, then the result of the sync. With claim set, the sync is also asked to claim the links
// saved on this computer only.
void LinksPage::refresh(bool claim)
{
    const std::optional<QString> account = links_.accountId();
    show(links_.readState());
    // Each refresh takes a new number, which marks older ones as outdated. If refresh 5 is still
    // waiting when refresh 6 starts, the answer to 5 finds 6 here and is not drawn.
    const int generation = ++generation_;
    if (!account) {
        // Without an account there is nothing to sync with, so a claim counts as failed. show()
        // has already drawn with the old flag, hence the second rebuild.
        if (claim) {
            claimFailed_ = true;
            rebuild();
        }
        return;
    }
    // The task is dropped on purpose of the flow: a QCoro coroutine starts right away and runs on
    // without its task object.
    runSync(QPointer<LinksPage>(this), account, claim, generation);
}

// The arguments are taken by value because they must live in the coroutine across the wait. The
// account is the one at the start, to be compared with the one signed in when the answer comes.
QCoro::Task<void> LinksPage::runSync(QPointer<LinksPage> self, std::optional<QString> account, bool claim, int generation)
{
    QCoro::Task<std::optional<LinksView>> syncing = self->links_.sync(claim);
    const std::optional<LinksView> view = co_await syncing;
    // Never over the page of another account, nor over a newer refresh.
    if (!self || self->links_.accountId() != account)
        co_return;
    // Recorded before the check for a newer refresh, since the outcome of a claim matters even
    // when its list is outdated. No answer and an offline answer both count as failure.
    if (claim)
        self->claimFailed_ = !view || view->offline;
    // A newer refresh owns the list by now. A claim still redraws, so that its message appears or
    // goes, but from the view already held.
    if (self->generation_ != generation) {
        if (claim)
            self->rebuild();
        co_return;
    }
    if (view)
        self->show(*view);
    else if (claim)
        self->rebuild();
}

// Stores the view before rebuilding, because rebuild() reads it. The icons are asked for last: the
// rows appear at once with a drawn glyph and are redrawn as images arrive.
void LinksPage::show(const LinksView &view)
{
    view_ = view;
    rebuild();
    for (const Link &l : defaultLinks())
        loadIcon(l.url);
    for (const Link &l : view_.links)
        loadIcon(l.url);
    for (const Link &l : view_.deviceOnly)
        loadIcon(l.url);
}

// Fetches the icon of a link at most once for each icon address. Links with the same address share
// one fetch, and a link without an address keeps the glyph.
void LinksPage::loadIcon(const QString &url)
{
    const std::optional<QString> address = links_.iconAddress(url);
    if (!address || iconsAsked_.contains(*address))
        return;
    // Marked before the fetch begins, because show() usually runs again while it is under way. The
    // mark stays after a failure too, so this page does not ask again on every refresh.
    iconsAsked_.insert(*address, true);
    // The lambda captures nothing and takes all it needs as arguments. Arguments are copied into
    // the coroutine, while captures would be lost with the lambda when loadIcon() returns, before
    // the image has come.
    auto run = [](QPointer<LinksPage> self, LinksActions *links, QString url, QString address) -> QCoro::Task<> {
        QCoro::Task<QImage> fetching = links->icon(url);
        const QImage image = co_await fetching;
        if (!self)
            co_return;
        self->icons_.insert(address, image);
        // A null image would change nothing on screen, so only a real one is worth a rebuild.
        if (!image.isNull())
            self->rebuild();
    };
    run(QPointer<LinksPage>(this), &links_, url, *address);
}

// Replaces all sections in one go. Callers set view_, icons_ or claimFailed_ first; the add form
// lies outside and keeps its text and focus.
void LinksPage::rebuild()
{
    if (sections_) {
        sections_->hide();
        // Deleted later, not now, because the call may come from a click on a button inside this
        // very container, such as the claim button. Hiding it takes the old rows off the screen
        // meanwhile.
        sections_->deleteLater();
    }
    sections_ = new QWidget;
    auto *col = new QVBoxLayout(sections_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);

    // The built-in links are not part of the view; it only carries the ids of those taken away.
    // With built-in ids a, b, c and b hidden, the section lists a and c in that order.
    QList<Link> reference;
    for (const Link &l : defaultLinks())
        if (!view_.hidden.contains(l.id))
            reference << l;
    col->addWidget(makeSection(kReference, reference, true, QStringLiteral("You've removed all reference links."), [this](const Link &l) {
        if (!store::confirmDialog(QStringLiteral("Remove ") + quoted(l.label) + QStringLiteral(" from your links?")))
            return;
        // A built-in link is hidden by id and not deleted, unlike the user's own links below.
        links_.hideDefaultLink(l.id);
        refresh();
    }));
    // Serves both the user's links and those on this computer only. Nothing changes unless the
    // question is confirmed.
    auto removeOwn = [this](const Link &l) {
        if (!store::confirmDialog(QStringLiteral("Delete link ") + quoted(l.label) + QStringLiteral("?")))
            return;
        links_.removeLink(l.id);
        refresh();
    };
    col->addWidget(makeSection(kMine, view_.links, true,
                               QStringLiteral("No custom links yet — click ") + quoted(QStringLiteral("Add Link")) +
                                   QStringLiteral(" above to add one."),
                               removeOwn));
    // The old button goes away with the old container, so the pointer is cleared and stays null
    // unless the section below is made.
    claim_ = nullptr;
    if (view_.mode == QLatin1String("account") && !view_.deviceOnly.isEmpty()) {
        QWidget *device = makeSection(kDevice, view_.deviceOnly, true, QString(), removeOwn);
        // The cast holds because makeSection() gives its frame a QVBoxLayout. Index 0 is the
        // heading, so the explanation goes in at 1, above the first row.
        auto *dcol = static_cast<QVBoxLayout *>(device->layout());
        dcol->insertWidget(1, mutedText(QStringLiteral(
                                  "These links were saved on this computer before links followed your account, and more than one "
                                  "account has used this computer. Add them to your account to see them on your other devices.")));
        claim_ = new QPushButton(QStringLiteral("Add to my account"));
        claim_->setAccessibleName(QStringLiteral("Add to my account"));
        claim_->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
        connect(claim_, &QPushButton::clicked, this, [this] {
            // Cleared first, so an earlier failure message is gone while the new attempt runs.
            claimFailed_ = false;
            refresh(true);
        });
        auto *row = new QHBoxLayout;
        row->addWidget(claim_);
        row->addStretch(1);
        dcol->addLayout(row);
        if (claimFailed_) {
            auto *failed = new QLabel(QStringLiteral("Could not reach your account. Try again when you are online."));
            failed->setWordWrap(true);
            widgets::setThemedStyle(failed, QStringLiteral("QLabel { color: {--danger-text}; font-size: {--text-sm}; }"));
            dcol->addWidget(failed);
        }
        col->addWidget(device);
    }
    sectionsCol_->addWidget(sections_);
    // A widget added to a parent that is already on screen has to be shown explicitly.
    sections_->show();
}

// Makes a heading with one row for each link, or with the empty text when there are none. An empty
// emptyText leaves the heading alone. The title and the labels are also kept as properties, which
// section() and rowLabels() read.
QWidget *LinksPage::makeSection(const QString &title, const QList<Link> &rows, bool removable, const QString &emptyText,
                                std::function<void(const Link &)> remove)
{
    auto *frame = new QFrame;
    frame->setObjectName(QStringLiteral("linksSection"));
    frame->setProperty("sectionTitle", title);
    QStringList labels;
    for (const Link &l : rows)
        labels << l.label;
    frame->setProperty("rowLabels", labels);
    frame->setAccessibleName(title);
    auto *col = new QVBoxLayout(frame);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    auto *heading = new QLabel(title.toUpper());
    widgets::setThemedStyle(heading, QStringLiteral("QLabel { color: {--text-muted}; font-size: {--text-xs}; font-weight: 700;"
                                                    " letter-spacing: 0.6px; }"));
    col->addWidget(heading);
    if (rows.isEmpty() && !emptyText.isEmpty())
        col->addWidget(mutedText(emptyText));
    for (const Link &l : rows)
        col->addWidget(makeRow(l, removable ? std::function<void()>([remove, l] { remove(l); }) : std::function<void()>()));
    return frame;
}

// Makes one row that opens its link from the title or from the Open button. An empty remove gives
// a row without the remove button.
QWidget *LinksPage::makeRow(const Link &link, std::function<void()> remove)
{
    auto *row = new QFrame;
    row->setObjectName(QStringLiteral("linkRow"));
    row->setProperty("linkLabel", link.label);
    row->setAttribute(Qt::WA_StyledBackground, true);
    row->setAccessibleName(link.label);
    widgets::setThemedStyle(row, QStringLiteral("QFrame#linkRow { background: {--bg-white}; border: 1px solid {--border};"
                                                " border-radius: 10px; }"
                                                "QFrame#linkRow:hover { border-color: {--accent-border}; }"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(12, 8, 10, 8);
    line->setSpacing(10);
    const qreal dpr = devicePixelRatioF();
    auto *icon = new QLabel;
    icon->setFixedSize(22, 22);
    icon->setAlignment(Qt::AlignCenter);
    const std::optional<QString> iconAddress = links_.iconAddress(link.url);
    // Looked up under the same address loadIcon() stores it by. An icon not asked for, still on
    // its way or failed gives a null image, and the drawn glyph takes its place.
    const QImage fetched = iconAddress ? icons_.value(*iconAddress) : QImage();
    if (!fetched.isNull()) {
        // Scaled in real pixels and then marked with the ratio: at 2 the image fits within 40 by
        // 40 pixels and takes up 20 by 20 on screen, inside the box of 22.
        QPixmap pm = QPixmap::fromImage(fetched.scaled(QSize(20, 20) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pm.setDevicePixelRatio(dpr);
        icon->setPixmap(pm);
    } else {
        icon->setPixmap(glyph(Glyph::Link, token("--text-muted"), 18, dpr));
    }
    line->addWidget(icon);

    // The label with the address below it, both opening the link.
    auto *open = new QPushButton;
    open->setObjectName(QStringLiteral("linkTitle"));
    open->setAccessibleName(QStringLiteral("Open ") + link.label);
    open->setToolTip(QStringLiteral("Open ") + link.label);
    open->setCursor(Qt::PointingHandCursor);
    open->setFlat(true);
    auto *texts = new QVBoxLayout(open);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    auto *name = new QLabel(link.label);
    name->setTextFormat(Qt::PlainText);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    widgets::setThemedStyle(name, QStringLiteral("QLabel { color: {--text-primary}; font-weight: 600; }"));
    auto *address = new QLabel;
    address->setTextFormat(Qt::PlainText);
    address->setAttribute(Qt::WA_TransparentForMouseEvents);
    address->setProperty("fullText", link.url);
    // A long address is cut at 420 pixels with an ellipsis at its end; the fullText property keeps
    // it whole.
    address->setText(QFontMetrics(address->font()).elidedText(link.url, Qt::ElideRight, 420));
    address->setToolTip(link.url);
    widgets::setThemedStyle(address, QStringLiteral("QLabel { color: {--text-muted}; font-size: {--text-xs}; }"));
    texts->addWidget(name);
    texts->addWidget(address);
    // The button has no text of its own, so its size hint ignores the two labels. Their heights
    // are added up by hand, with 4 more for the gap: labels of 17 and 14 give 35.
    open->setMinimumHeight(name->sizeHint().height() + address->sizeHint().height() + 4);
    open->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    widgets::setThemedStyle(open, QStringLiteral("QPushButton#linkTitle { border: none; background: transparent; text-align: left; }"));
    // Copied for the click handlers, which outlive the reference to the link.
    const QString url = link.url;
    connect(open, &QPushButton::clicked, this, [this, url] { links_.openLink(url); });
    line->addWidget(open, 1);

    auto *openButton = new QPushButton(QStringLiteral(" Open"));
    // Named with the link: a screen reader's list of buttons tells the rows apart.
    openButton->setAccessibleName(QStringLiteral("Open link: ") + link.label);
    openButton->setToolTip(QStringLiteral("Open link"));
    openButton->setCursor(Qt::PointingHandCursor);
    openButton->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
    openButton->setIcon(QIcon(glyph(Glyph::Open, token("--text-primary"), 16, dpr)));
    connect(openButton, &QPushButton::clicked, this, [this, url] { links_.openLink(url); });
    line->addWidget(openButton);
    if (remove) {
        auto *del = new QPushButton;
        del->setAccessibleName(QStringLiteral("Remove link: ") + link.label);
        del->setToolTip(QStringLiteral("Remove link"));
        del->setCursor(Qt::PointingHandCursor);
        del->setFixedSize(34, 34);
        del->setIcon(QIcon(glyph(Glyph::Remove, token("--text-muted"), 18, dpr)));
        widgets::setThemedStyle(del, QStringLiteral("QPushButton { border: none; background: transparent; border-radius: 6px; }"
                                                    "QPushButton:hover { background: {--danger-bg}; }"));
        // Queued: the question and the rebuild run after the click has finished with this row.
        connect(del, &QPushButton::clicked, this, [this, remove] { QMetaObject::invokeMethod(this, remove, Qt::QueuedConnection); });
        line->addWidget(del);
    }
    return row;
}

// Spaces alone do not count as input: a label with a URL of two blanks leaves Save disabled.
void LinksPage::updateSave()
{
    save_->setEnabled(!label_->text().trimmed().isEmpty() && !url_->text().trimmed().isEmpty());
}

// Clearing the fields emits textChanged, which runs updateSave() and disables Save again, so the
// form is ready for its next opening.
void LinksPage::closeForm()
{
    label_->clear();
    url_->clear();
    form_->hide();
}

void LinksPage::saveForm()
{
    // Return in a field comes here even while Save is disabled, so the button's state is checked
    // as the one test of valid input.
    if (!save_->isEnabled())
        return;
    links_.addLink(label_->text().trimmed(), url_->text().trimmed());
    // Only after the link has been added, because closing empties the fields. The refresh that
    // follows reads the state with the new link in it.
    closeForm();
    refresh();
}

// Searches the current container only, so sections waiting for deletion are not found. Gives null
// before the first rebuild and for a title that is not shown, such as the device section when it
// has no links.
QWidget *LinksPage::section(const QString &title) const
{
    if (!sections_)
        return nullptr;
    for (QWidget *w : sections_->findChildren<QWidget *>(QStringLiteral("linksSection")))
        if (w->property("sectionTitle").toString() == title)
            return w;
    return nullptr;
}

// The labels come in the order of the rows. A missing section and a section without rows both give
// an empty list.
QStringList LinksPage::rowLabels(const QString &title) const
{
    QStringList out;
    if (QWidget *s = section(title))
        out = s->property("rowLabels").toStringList();
    return out;
}

// Accepts a button's full accessible name or the part before the colon. For the label Journal
// Club, both "Remove link" and "Remove link: Journal Club" find the remove button, and "Open
// Journal Club" finds the title. If two rows have the same label, the first match is returned.
QPushButton *LinksPage::rowButton(const QString &title, const QString &label, const QString &name) const
{
    if (QWidget *s = section(title))
        for (QWidget *row : s->findChildren<QWidget *>(QStringLiteral("linkRow")))
            if (row->property("linkLabel").toString() == label)
                for (QPushButton *b : row->findChildren<QPushButton *>())
                    if (b->accessibleName() == name || b->accessibleName() == name + QStringLiteral(": ") + label)
                        return b;
    return nullptr;
}

QStringList LinksPage::texts() const
{
    QStringList out;
    // Visibility is judged relative to the page, so this works while the page itself is off
    // screen. The closed form and a replaced container are left out, and so are the icon labels,
    // which have a pixmap and no text. Headings come upper-cased and long addresses cut, as
    // displayed.
    for (QLabel *l : findChildren<QLabel *>())
        if (!l->text().isEmpty() && l->isVisibleTo(this))
            out << l->text();
    return out;
}

} // namespace bc::settings
