/*
 * Runs the literature search rail at the right edge: a narrow strip that opens into a panel with a
 * search box, a choice of AI, and the results. Private holds the state and the widgets; a search
 * goes through runSearch() to the LiteratureSearch object, whose changed signal makes refresh()
 * rebuild the results, update the controls and choose the width. The rail widget may cover the
 * whole shell, so place() masks it down to the panel and lets the rest of the window be used. It
 * is called again whenever the shell's page area moves, resizes, shows or hides. build() must come
 * before any refresh or placement.
 */
#include "evidence/ui/literatureRail.h"

#include "core/config.h"
#include "evidence/literatureActions.h"
#include "evidence/ui/evidenceSummaryView.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "core/theme.h"
#include "widgets/themedStyle.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::evidence {

namespace {

constexpr int kStripWidth = 28;
constexpr int kOpenWidth = 300;
// Used once there is a result or a search is running, when the cards need more room than the
// search box and the suggestions.
constexpr int kBusyWidth = 400;
constexpr int kAnimationMs = 220;
constexpr int kFocusDelayMs = 80;
// Up to this width of the rail widget, an open panel covers all of it instead of taking a column
// at the right.
constexpr int kNarrowMaxWidth = 767;

// The names in braces are theme tokens, not Qt style syntax, so the sheet has to be applied
// through setThemedStyle().
const QString kRailStyle = QStringLiteral(R"(
QFrame#litPanel { background: {--bg-white}; border-left: 1px solid {--border}; }
QWidget#litBody, QWidget#litResults { background: {--bg-white}; }
QScrollArea#litScroll { border: none; background: {--bg-white}; }
QLabel { color: {--text-primary}; font-size: 13px; }
QLabel#litTitle { font-size: 15px; font-weight: 700; }
QLabel#litSectionTitle { font-size: 12px; font-weight: 700; color: {--text-secondary}; text-transform: uppercase; }
QLabel#litSectionTag { font-size: 11px; color: {--text-muted}; }
QLabel#litMuted, QLabel#litFooter, QLabel#litProgress { color: {--text-muted}; font-size: 12px; }
QLabel#litQuery { font-style: italic; color: {--text-secondary}; }
QLabel#litError { color: {--danger-text}; }
QLabel#litNotice { color: {--warn-text}; background: {--warn-bg}; border: 1px solid {--warn-border}; border-radius: 6px; padding: 6px 8px; }
QLabel#litNotice a, QLabel#litCardTitle a { color: {--accent}; }
QLabel#litCardMeta { color: {--text-secondary}; font-size: 12px; }
QLabel#litAbstract { color: {--text-secondary}; font-size: 12px; }
QFrame#litCard { background: {--bg-page}; border: 1px solid {--border-light}; border-radius: 8px; }
QFrame#litSummary { background: {--bg-page}; border: 1px solid {--border-light}; border-radius: 8px; }
QLineEdit#litBox { border: 1px solid {--border}; border-radius: 6px; padding: 5px 8px; background: {--bg-white}; color: {--text-primary}; }
QLineEdit#litBox:disabled { color: {--text-muted}; }
QPushButton { border: 1px solid {--border}; border-radius: 6px; padding: 4px 10px; background: {--bg-white}; color: {--text-primary}; }
QPushButton:hover { background: {--bg-hover}; }
QPushButton:disabled { color: {--text-muted}; }
QPushButton#litGo { background: {--accent}; color: {--text-inverse}; border-color: {--accent}; font-weight: 600; }
QPushButton#litGo:disabled { background: {--border}; border-color: {--border}; color: {--text-muted}; }
QPushButton#litClose { border: none; font-size: 14px; padding: 2px 6px; }
QPushButton#litAi:checked { background: {--accent-light}; color: {--accent-text}; border-color: {--accent-border}; font-weight: 600; }
QPushButton#litChip { text-align: left; border: 1px solid {--border-light}; border-radius: 12px; padding: 3px 10px; font-size: 12px; }
QPushButton#litLink { border: none; padding: 2px 4px; color: {--accent}; font-size: 12px; background: transparent; }
QPushButton#litLink:hover { background: {--bg-hover}; }
QPushButton#litAdd { font-size: 12px; padding: 2px 8px; color: {--accent}; border-color: {--accent-border}; }
QPushButton#litAdd:disabled { color: {--success-text}; border-color: {--success-border}; background: {--success-bg}; }
)");

// Plain text is the default because article data, error messages and typed queries are shown
// through it; markup in them stays visible text. The caller gives the label its parent by adding
// it to a layout.
QLabel *railLabel(const QString &text, const char *name, Qt::TextFormat format = Qt::PlainText)
{
    auto *l = new QLabel(text);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(format);
    l->setWordWrap(true);
    return l;
}

QPushButton *railButton(const QString &text, const char *name)
{
    auto *b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(name));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QColor railTokenColour(const char *name) { return theme::color(QString::fromLatin1(name), theme::currentMode()); }

// A button whose one-line text is cut with an ellipsis to the width it is given; the whole text
// stays its tooltip and accessible name.
class ElidedButton : public QPushButton {
public:
    explicit ElidedButton(const QString &text) : full_(text)
    {
        setText(text);
        setToolTip(text);
        setAccessibleName(text);
        // The horizontal size hint is ignored, so a long query cannot widen the results column.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(40);
    }

protected:
    void resizeEvent(QResizeEvent *e) override
    {
        QPushButton::resizeEvent(e);
        // Leaves 24 pixels for padding and border: a button 200 wide has 176 for its text. The
        // floor of 10 keeps the room positive at very small widths.
        const int room = std::max(10, width() - 24);
        // The cut starts from the full text each time, so words come back when the button grows.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, room));
    }

private:
    QString full_;
};

// Empties a layout and deletes its widgets at once, going down into nested layouts. Pointers to
// anything in it are dead afterwards.
void clearRailLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            delete w;
        else if (QLayout *inner = item->layout())
            clearRailLayout(inner);
        // For a nested layout the item is the layout itself, which has just been emptied; for a
        // widget or a stretch it is only the holder.
        delete item;
    }
}

} // namespace

// The closed rail's strip: "‹" over "Literature" written upwards; "›" while open.
class RailStrip : public QAbstractButton {
public:
    explicit RailStrip(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("litStrip"));
        setAccessibleName(QStringLiteral("Literature"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setFixedWidth(kStripWidth);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        setOpenLook(false);
    }
    QSize sizeHint() const override { return {kStripWidth, 160}; }
    // Sets the arrow and the texts for the open or closed state. It does not open anything;
    // Private::setOpen() calls it to keep the strip in step.
    void setOpenLook(bool open)
    {
        open_ = open;
        setToolTip(open ? QStringLiteral("Close literature search") : QStringLiteral("Search PubMed and clinical evidence"));
        setAccessibleDescription(toolTip());
        update();
    }

protected:
    // The base class clicks on Space; Return and Enter are added here.
    void keyPressEvent(QKeyEvent *e) override
    {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Colours are looked up at each paint, so a change of theme shows with the next one.
        const QColor bg = railTokenColour(underMouse() ? "--bg-hover" : "--bg-page");
        p.fillRect(rect(), bg);
        p.setPen(railTokenColour("--border"));
        p.drawLine(0, 0, 0, height());
        if (hasFocus() && keyboardFocus_) {
            p.setPen(QPen(railTokenColour("--accent"), 2));
            p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 4, 4);
        }
        p.setPen(railTokenColour("--text-secondary"));
        QFont f = font();
        f.setPixelSize(16);
        p.setFont(f);
        p.drawText(QRect(0, 8, width(), 22), Qt::AlignCenter, open_ ? QStringLiteral("›") : QStringLiteral("‹"));
        f.setPixelSize(12);
        f.setWeight(QFont::DemiBold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        p.setFont(f);
        p.save();
        // Moves the origin to the middle of the word and turns the axes so that the text runs
        // upwards. With the strip 28 wide the origin is (18, 130), and the 180 by 20 box then
        // covers y from 40 to 220 and x from 8 to 28, below the arrow.
        p.translate(width() / 2.0 + 4, 40 + 90);
        p.rotate(-90);
        p.drawText(QRect(-90, -10, 180, 20), Qt::AlignCenter, QStringLiteral("Literature"));
        p.restore();
    }
    void focusInEvent(QFocusEvent *e) override
    {
        // The ring marks the strip reached with the keyboard, not the one clicked.
        keyboardFocus_ = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason
                         || e->reason() == Qt::ShortcutFocusReason;
        QAbstractButton::focusInEvent(e);
    }
    // The background depends on the pointer being over the strip, so entering and leaving must
    // both repaint.
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    bool open_ = false;
    bool keyboardFocus_ = false;
};

// The state and widgets behind the rail. The results are thrown away and rebuilt on each refresh,
// so what has to last longer, such as the opened abstracts, is kept in fields here and not in the
// widgets.
class LiteratureRail::Private {
public:
    // The rail that owns this object; it is also the context of the connections and timers, which
    // end with it.
    LiteratureRail *q;
    store::Store &store;
    LiteratureActions &actions;
    LiteratureSearch search;
    bool claudeOffered = false;

    QFrame *panel = nullptr;
    RailStrip *strip = nullptr;
    QWidget *body = nullptr;
    QPushButton *newSearch = nullptr;
    QPushButton *close = nullptr;
    QLineEdit *box = nullptr;
    QPushButton *go = nullptr;
    QPushButton *gemini = nullptr;
    QPushButton *claude = nullptr;
    QPushButton *openEvidence = nullptr;
    QWidget *results = nullptr;
    QVBoxLayout *resultsCol = nullptr;
    QPropertyAnimation *animation = nullptr;

    bool open = false;
    // The width drawn now, which changes during an animation, while target is the width it is
    // heading for. The two are equal when the rail is at rest.
    int width = kStripWidth;
    int target = kStripWidth;
    // The choice for the next search. The summary on show carries its own value, so switching does
    // not relabel it.
    SummaryAi ai = SummaryAi::Gemini;
    QStringList history;
    // The uids of articles added or found already present, so that a rebuilt card still shows "✓
    // Added".
    QSet<QString> added;
    // The uids of articles whose abstract is open, so that a refresh does not fold them.
    QSet<QString> expanded;

    Private(LiteratureRail *rail, store::Store &st, LiteratureActions &a) : q(rail), store(st), actions(a) {}

    bool narrow() const { return q->width() <= kNarrowMaxWidth; }

    // The shell's page area once the rail lies in the shell (none in a window of its own).
    QFrame *shellContent() const
    {
        QWidget *root = q->parentWidget();
        return root ? root->findChild<QFrame *>(QStringLiteral("shellContent")) : nullptr;
    }

    // Puts the panel at the right edge and masks the rail to it. It may be called at any time and
    // as often as needed, since it works everything out from the present state.
    void place()
    {
        if (!panel)
            return;
        // In front of a gate (sign-in, the first case) the shell is not shown, nor is the rail.
        QFrame *content = shellContent();
        // Visibility is asked relative to the parent, so a window that is not on screen yet does
        // not count as a hidden page area. Without a page area the panel is shown.
        const bool shown = !content || content->isVisibleTo(q->parentWidget());
        panel->setVisible(shown);
        if (!shown) {
            // One pixel is left because an empty region would remove the mask, and the rail would
            // then take the clicks meant for what lies under it.
            q->setMask(QRegion(0, 0, 1, 1));
            return;
        }
        const QRect r = q->rect();
        QRect g;
        // On a narrow window the open panel takes the whole rectangle, and neither width nor top()
        // matters.
        if (open && narrow())
            g = r;
        else
            g = QRect(r.right() + 1 - width, top(), width, r.height() - top());
        // The right edge stays fixed and the left one moves. In a rail 1200 by 800 with width 300
        // and top 60, the panel starts at x 900 and y 60 and is 740 high; right() is 1199, hence
        // the added 1.
        panel->setGeometry(g);
        // Outside the mask the rail neither paints nor takes the mouse, so the pages beside the
        // panel stay usable.
        q->setMask(QRegion(g));
    }

    // The strip starts where the shell's pages start, below the top bar and its banners, and the
    // pages keep its width free so that nothing of theirs lies under it.
    int top() const
    {
        // Gives the y where the panel starts, and as a side effect reserves the strip's width in
        // the page area's right margin. Without a visible page area it gives 0 and changes no
        // margin.
        QWidget *root = q->parentWidget();
        QFrame *content = shellContent();
        if (!content || !content->isVisibleTo(root))
            return 0;
        // The margin is the strip's width even while the rail is open, so the open panel lies over
        // the pages and does not squeeze them. The other three margins become 0.
        if (content->contentsMargins().right() != kStripWidth)
            content->setContentsMargins(0, 0, kStripWidth, 0);
        // The position is measured in the parent, whose top left corner the rail is taken to
        // share.
        return std::max(0, content->mapTo(root, QPoint(0, 0)).y());
    }

    // 28 when closed, 300 when open with nothing found or running, 400 otherwise.
    int wantedWidth() const
    {
        if (!open)
            return kStripWidth;
        const LiteratureView &v = search.view();
        return v.anyResult() || v.running() ? kBusyWidth : kOpenWidth;
    }

    // Brings the rail to the width its state asks for, sliding if asked to and if the rail is
    // visible, jumping otherwise.
    void resize(bool animate)
    {
        const int next = wantedWidth();
        // Already there or on the way. Refreshes come often during a search, and without this each
        // would start the slide afresh from where it stood.
        if (next == target && (animation->state() == QAbstractAnimation::Running || width == next))
            return;
        target = next;
        animation->stop();
        if (!animate || !q->isVisible()) {
            setWidth(next);
            return;
        }
        // Starts from the width drawn now, so a change of mind in mid-slide turns round without a
        // jump.
        animation->setStartValue(width);
        animation->setEndValue(next);
        animation->start();
    }

    // Both a jump from resize() and a value from setRailWidth() end here, so the geometry and the
    // mask follow at each step.
    void setWidth(int w)
    {
        width = w;
        place();
    }

    // Opens or closes the rail; asking for the present state does nothing. The flag is set first
    // because refresh(), the width and the placement all read it.
    void setOpen(bool o)
    {
        if (open == o)
            return;
        open = o;
        strip->setOpenLook(o);
        body->setVisible(o);
        if (o) {
            // Read before refresh(), which draws the recent queries from it.
            history = actions.history();
            refresh();
            // The box gets the focus a moment after opening. The guarded pointer covers a rail
            // destroyed in the meantime, and a disabled box is passed over because it cannot take
            // the focus.
            QPointer<QLineEdit> focusBox(box);
            QTimer::singleShot(kFocusDelayMs, q, [focusBox] {
                if (focusBox && focusBox->isEnabled())
                    focusBox->setFocus(Qt::OtherFocusReason);
            });
        }
        // On opening, refresh() has already asked for this width and the call changes nothing; on
        // closing it is the one that starts the slide.
        resize(true);
    }

    // The one way into a search, for the Go button, Return, the chips and searchFor(). Blank text
    // is ignored, and a closed rail is opened so that the results can be seen.
    void runSearch(const QString &text)
    {
        const QString query = text.trimmed();
        if (query.isEmpty())
            return;
        box->clear();
        // record() gives back the history to show, so the list is up to date when the chips are
        // drawn next.
        history = actions.record(query);
        if (!open)
            setOpen(true);
        // The keys are asked for at each search, so one added in Settings counts from the next
        // search on.
        search.search(query, ai, actions.geminiKey(), actions.apiKey());
    }

    // Opens the typed query in the browser without starting a search here. The text is put on the
    // clipboard as well, as the button's tooltip tells the user to paste it, and the box keeps it.
    void openInOpenEvidence()
    {
        const QString query = box->text().trimmed();
        if (query.isEmpty())
            return;
        if (QClipboard *clip = QGuiApplication::clipboard())
            clip->setText(query);
        QString base = config(cfg::openEvidenceUrl).trimmed();
        // A configured address that already has a query part is continued with "&", any other
        // begins one with "?". The text is percent-encoded, so "knee pain" is sent as
        // "knee%20pain".
        const QString sep = base.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
        store::openExternalLink(base + sep + QStringLiteral("oe_q=") + QString::fromLatin1(QUrl::toPercentEncoding(query)));
    }

    // The notices' links carry the words "settings" and "aistudio" instead of addresses, and this
    // maps them to actions. Any other word is ignored.
    void linkActivated(const QString &link)
    {
        if (link == QLatin1String("settings")) {
            actions.openSettings();
            // Closes the rail so that it does not lie over the settings just opened.
            setOpen(false);
        } else if (link == QLatin1String("aistudio")) {
            store::openExternalLink(config(cfg::aiStudioKeyUrl));
        }
    }

    // Sets what can be used from the box's text and the state of the search. It runs on each edit
    // as well as on each refresh, so it must stay cheap and must not change the box's text.
    void updateControls()
    {
        const LiteratureView &v = search.view();
        const bool blank = box->text().trimmed().isEmpty();
        // The box is locked only while the summary and PubMed are both loading; as soon as one of
        // them has answered, the next query can be typed.
        box->setEnabled(!(v.summary.kind == SummarySection::Loading && v.pubmed.loading));
        go->setEnabled(!blank);
        openEvidence->setEnabled(!blank);
        openEvidence->setToolTip(blank ? QStringLiteral("Type a query first")
                                       : QStringLiteral("Open Evidence — query copied, paste (Ctrl+V) + Enter to search \"%1\"")
                                             .arg(box->text().trimmed()));
        newSearch->setVisible(v.anyResult() || v.running());
    }

    // Makes a titled block and hands its column back through inner, where the caller adds the
    // content below the heading. The block has no parent until the caller puts it into a layout.
    QWidget *section(const QString &title, const QString &tag, QVBoxLayout **inner)
    {
        auto *w = new QWidget;
        auto *col = new QVBoxLayout(w);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(6);
        auto *head = new QHBoxLayout;
        head->setSpacing(6);
        QLabel *t = railLabel(title, "litSectionTitle");
        t->setWordWrap(false);
        head->addWidget(t);
        QLabel *g = railLabel(tag, "litSectionTag");
        g->setWordWrap(false);
        head->addWidget(g);
        head->addStretch(1);
        col->addLayout(head);
        *inner = col;
        return w;
    }

    // The text is read as HTML, so it may be made only from fixed strings, never from article data
    // or an error message.
    QLabel *noticeLabel(const QString &html)
    {
        QLabel *l = railLabel(html, "litNotice", Qt::RichText);
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        QObject::connect(l, &QLabel::linkActivated, q, [this](const QString &link) { linkActivated(link); });
        return l;
    }

    // Adds the block for the AI summary, with one form for each state it can be in.
    void addSummary(const LiteratureView &v)
    {
        QVBoxLayout *col = nullptr;
        // Taken from the result and not from the AI buttons, so the tag names the one that was
        // asked even if the choice has changed since.
        const bool isGemini = v.summary.ai == SummaryAi::Gemini;
        resultsCol->addWidget(section(QStringLiteral("AI Summary"), isGemini ? QStringLiteral("Gemini") : QStringLiteral("Claude"), &col));
        const QString settingsLink = QStringLiteral("<a href=\"settings\">add one in Settings</a>");
        switch (v.summary.kind) {
        // refresh() skips an idle summary, so this case is there to complete the switch.
        case SummarySection::Idle:
            break;
        case SummarySection::Loading:
            col->addWidget(railLabel(isGemini ? QStringLiteral("Generating evidence summary…") : QStringLiteral("Asking Claude…"), "litProgress"));
            break;
        case SummarySection::NoKey:
            col->addWidget(noticeLabel(isGemini ? QStringLiteral("No Gemini key — %1 (free).").arg(settingsLink)
                                                : QStringLiteral("No Anthropic key — %1.").arg(settingsLink)));
            break;
        case SummarySection::Quota:
            col->addWidget(noticeLabel(QStringLiteral("API key quota exhausted. Get a free key at "
                                                      "<a href=\"aistudio\">Google AI Studio</a>, then update it in "
                                                      "<a href=\"settings\">Settings</a>.")));
            break;
        case SummarySection::Error:
            col->addWidget(railLabel(QStringLiteral("Error: ") + v.summary.text, "litError"));
            break;
        case SummarySection::Text: {
            auto *frame = new QFrame;
            frame->setObjectName(QStringLiteral("litSummary"));
            auto *fc = new QVBoxLayout(frame);
            fc->setContentsMargins(10, 8, 10, 8);
            auto *text = new EvidenceSummaryText;
            text->setText(v.summary.text);
            fc->addWidget(text);
            col->addWidget(frame);
            break;
        }
        }
    }

    // Builds one article's card: title, authors, journal and year, buttons, and the abstract under
    // them if there is one. Whether the abstract is open and the article added comes from the two
    // uid sets, since the card itself lasts only until the next refresh.
    QWidget *card(const PubmedArticle &a)
    {
        auto *frame = new QFrame;
        frame->setObjectName(QStringLiteral("litCard"));
        frame->setAccessibleName(a.title);
        auto *col = new QVBoxLayout(frame);
        col->setContentsMargins(10, 8, 10, 8);
        col->setSpacing(4);
        const QString url = pubmedArticleUrl(a.uid);
        // The label reads HTML, so address and title are escaped; a "<" in a title would otherwise
        // be taken for the start of a tag and swallow text.
        QLabel *title = railLabel(QStringLiteral("<a href=\"%1\" style=\"text-decoration:none\">%2</a>").arg(url.toHtmlEscaped(), a.title.toHtmlEscaped()),
                              "litCardTitle", Qt::RichText);
        title->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        title->setAccessibleName(a.title);
        QObject::connect(title, &QLabel::linkActivated, q, [](const QString &link) { store::openExternalLink(link); });
        col->addWidget(title);
        if (const QString authors = articleAuthorLine(a); !authors.isEmpty())
            col->addWidget(railLabel(authors, "litCardMeta"));
        QString journal = a.source;
        // The dot is put in only between two parts: source "J Test" and year 2021 give "J Test ·
        // 2021", a missing source gives just "2021", and with both missing the line is left out.
        if (const QString year = articleYear(a); !year.isEmpty())
            journal += (journal.isEmpty() ? QString() : QStringLiteral(" · ")) + year;
        if (!journal.isEmpty())
            col->addWidget(railLabel(journal, "litCardMeta"));
        QLabel *abstract = nullptr;
        if (a.abstract) {
            abstract = railLabel(*a.abstract, "litAbstract");
            abstract->setTextInteractionFlags(Qt::TextSelectableByMouse);
            abstract->setVisible(expanded.contains(a.uid));
        }
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        if (abstract) {
            const bool shown = expanded.contains(a.uid);
            QPushButton *toggle = railButton(shown ? QStringLiteral("▲ Hide abstract") : QStringLiteral("▼ Show abstract"), "litLink");
            // The label and the button belong to the same card and go together, so the plain
            // pointers hold for as long as the button can be clicked. The uid is copied because it
            // goes into the set.
            QObject::connect(toggle, &QPushButton::clicked, q, [this, toggle, abstract, uid = a.uid] {
                const bool show = !abstract->isVisible();
                abstract->setVisible(show);
                toggle->setText(show ? QStringLiteral("▲ Hide abstract") : QStringLiteral("▼ Show abstract"));
                if (show)
                    expanded.insert(uid);
                else
                    expanded.remove(uid);
            });
            row->addWidget(toggle);
        }
        QPushButton *pubmed = railButton(QStringLiteral("PubMed ↗"), "litLink");
        QObject::connect(pubmed, &QPushButton::clicked, q, [url] { store::openExternalLink(url); });
        row->addWidget(pubmed);
        row->addStretch(1);
        const bool isAdded = added.contains(a.uid);
        QPushButton *add = railButton(isAdded ? QStringLiteral("✓ Added") : QStringLiteral("+ Add to Evidence"), "litAdd");
        add->setToolTip(QStringLiteral("Add to current procedure's Evidence tab"));
        add->setEnabled(!isAdded);
        // The article is copied, so the button does not depend on the list in the search's view,
        // which a new search may replace.
        QObject::connect(add, &QPushButton::clicked, q, [this, add, a] {
            const LiteratureActions::AddResult r = actions.addToEvidence(a);
            // An article that was there already counts as added. After any other result the button
            // stays enabled and can be pressed again.
            if (r == LiteratureActions::AddResult::Added || r == LiteratureActions::AddResult::AlreadyPresent) {
                added.insert(a.uid);
                add->setText(QStringLiteral("✓ Added"));
                add->setEnabled(false);
            }
        });
        row->addWidget(add);
        col->addLayout(row);
        // Added after the button row, so opening the abstract does not move the button that was
        // pressed.
        if (abstract)
            col->addWidget(abstract);
        return frame;
    }

    // Adds the PubMed block. The progress line, the error and the articles are tested separately,
    // so articles are listed even beside one of the others.
    void addPubmed(const LiteratureView &v)
    {
        QVBoxLayout *col = nullptr;
        resultsCol->addWidget(section(QStringLiteral("PubMed Literature"), QStringLiteral("NCBI · Free"), &col));
        if (v.pubmed.loading)
            col->addWidget(railLabel(QStringLiteral("Searching PubMed…"), "litProgress"));
        if (!v.pubmed.error.isEmpty())
            col->addWidget(railLabel(QStringLiteral("Error: ") + v.pubmed.error, "litError"));
        else if (v.pubmed.done && v.pubmed.articles.isEmpty())
            col->addWidget(railLabel(QStringLiteral("No articles found for this query."), "litMuted"));
        for (const PubmedArticle &a : v.pubmed.articles)
            col->addWidget(card(a));
    }

    // Adds a heading and one button per query; a click runs that query as if it had been typed.
    void addChips(const QString &title, const QStringList &queries)
    {
        resultsCol->addWidget(railLabel(title, "litSectionTitle"));
        for (const QString &query : queries) {
            auto *chip = new ElidedButton(query);
            chip->setObjectName(QStringLiteral("litChip"));
            chip->setCursor(Qt::PointingHandCursor);
            // The query is copied into the handler, because the list it came from may be replaced
            // while the button is shown.
            QObject::connect(chip, &QPushButton::clicked, q, [this, query] { runSearch(query); });
            resultsCol->addWidget(chip);
        }
    }

    // Rebuilds the results from the search's view, then brings the controls and the width in line.
    // It is the single place that draws results, so a change of state should lead here and not
    // edit the widgets.
    void refresh()
    {
        const LiteratureView &v = search.view();
        // Painting is held until the new content is complete, so the half-filled column does not
        // flicker.
        results->setUpdatesEnabled(false);
        clearRailLayout(resultsCol);
        if (v.query)
            resultsCol->addWidget(railLabel(QStringLiteral("“%1”").arg(*v.query), "litQuery"));
        if (v.summary.kind != SummarySection::Idle)
            addSummary(v);
        if (v.pubmed.loading || v.pubmed.done)
            addPubmed(v);
        // Suggestions belong to the empty state: they disappear once there is a query or something
        // is running.
        if (!v.query && !v.running()) {
            if (!history.isEmpty())
                addChips(QStringLiteral("Recent"), history);
            addChips(QStringLiteral("Quick Reference"), QUICK_REFERENCE_QUERIES());
            resultsCol->addSpacing(8);
            resultsCol->addWidget(railLabel(QStringLiteral("Gemini | Claude | PubMed | Open Evidence"), "litFooter"));
        }
        // Clearing the layout took the old stretch away too. Without a new one, short results
        // would spread over the height instead of staying at the top.
        resultsCol->addStretch(1);
        results->setUpdatesEnabled(true);
        updateControls();
        resize(true);
    }

    // Makes the widgets once, in the closed state, with the animation and the style. Nothing may
    // call refresh(), resize() or setOpen() before it, as they use these pointers unchecked.
    void build(bool withClaude)
    {
        panel = new QFrame(q);
        panel->setObjectName(QStringLiteral("litPanel"));
        panel->setAccessibleName(QStringLiteral("Literature search"));
        auto *row = new QHBoxLayout(panel);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        strip = new RailStrip(panel);
        row->addWidget(strip);
        QObject::connect(strip, &QAbstractButton::clicked, q, [this] { setOpen(!open); });

        body = new QWidget;
        body->setObjectName(QStringLiteral("litBody"));
        row->addWidget(body, 1);
        auto *col = new QVBoxLayout(body);
        col->setContentsMargins(12, 12, 12, 8);
        col->setSpacing(8);

        auto *head = new QHBoxLayout;
        QLabel *title = railLabel(QStringLiteral("Literature Search"), "litTitle");
        title->setWordWrap(false);
        head->addWidget(title);
        head->addStretch(1);
        newSearch = railButton(QStringLiteral("New search"), "litLink");
        QObject::connect(newSearch, &QPushButton::clicked, q, [this] { search.clear(); });
        head->addWidget(newSearch);
        close = railButton(QStringLiteral("✕"), "litClose");
        close->setAccessibleName(QStringLiteral("Close literature search"));
        close->setToolTip(QStringLiteral("Close"));
        QObject::connect(close, &QPushButton::clicked, q, [this] { setOpen(false); });
        head->addWidget(close);
        col->addLayout(head);

        auto *searchRow = new QHBoxLayout;
        searchRow->setSpacing(6);
        box = new QLineEdit;
        box->setObjectName(QStringLiteral("litBox"));
        box->setPlaceholderText(QStringLiteral("Search clinical evidence…"));
        box->setAccessibleName(QStringLiteral("Search clinical evidence"));
        box->setMaxLength(kMaxLiteratureQueryChars);
        box->setClearButtonEnabled(false);
        QObject::connect(box, &QLineEdit::textChanged, q, [this] { updateControls(); });
        QObject::connect(box, &QLineEdit::returnPressed, q, [this] { runSearch(box->text()); });
        searchRow->addWidget(box, 1);
        go = railButton(QStringLiteral("Go"), "litGo");
        QObject::connect(go, &QPushButton::clicked, q, [this] { runSearch(box->text()); });
        searchRow->addWidget(go);
        col->addLayout(searchRow);

        auto *aiRow = new QHBoxLayout;
        aiRow->setSpacing(6);
        QLabel *aiLabel = railLabel(QStringLiteral("AI:"), "litMuted");
        aiLabel->setWordWrap(false);
        aiRow->addWidget(aiLabel);
        // The group keeps exactly one of the two buttons checked, so there is always an AI for the
        // next search.
        auto *group = new QButtonGroup(q);
        group->setExclusive(true);
        gemini = railButton(QStringLiteral("Gemini"), "litAi");
        gemini->setCheckable(true);
        // Matches the starting value of ai; the handlers are connected further down and do not
        // hear of it.
        gemini->setChecked(true);
        group->addButton(gemini);
        aiRow->addWidget(gemini);
        claude = railButton(QStringLiteral("Claude"), "litAi");
        claude->setCheckable(true);
        group->addButton(claude);
        // The button is made in either case and merely hidden when no Claude summary was given,
        // which leaves Gemini as the choice.
        claude->setVisible(withClaude);
        aiRow->addWidget(claude);
        aiRow->addStretch(1);
        // A switch makes both buttons report, one going off and one going on; only the one going
        // on sets the choice.
        QObject::connect(gemini, &QPushButton::toggled, q, [this](bool on) {
            if (on)
                ai = SummaryAi::Gemini;
        });
        QObject::connect(claude, &QPushButton::toggled, q, [this](bool on) {
            if (on)
                ai = SummaryAi::Claude;
        });
        col->addLayout(aiRow);

        openEvidence = railButton(QStringLiteral("Open in Open Evidence ↗"), "litLink");
        QObject::connect(openEvidence, &QPushButton::clicked, q, [this] { openInOpenEvidence(); });
        col->addWidget(openEvidence, 0, Qt::AlignLeft);

        auto *scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("litScroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        results = new QWidget;
        results->setObjectName(QStringLiteral("litResults"));
        resultsCol = new QVBoxLayout(results);
        resultsCol->setContentsMargins(0, 4, 4, 4);
        resultsCol->setSpacing(8);
        // The scroll area takes ownership of results, and its resizable mode keeps the column as
        // wide as the view.
        scroll->setWidget(results);
        col->addWidget(scroll, 1);
        // Hidden to agree with open being false, so the first setOpen(true) has something to show.
        body->setVisible(false);

        // Works by property name, so the rail must keep a writable property called "railWidth"; a
        // renamed one would stop the slide without an error at build time.
        animation = new QPropertyAnimation(q, "railWidth", q);
        animation->setDuration(kAnimationMs);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        widgets::setThemedStyle(panel, kRailStyle);
    }
};

// Builds the rail closed. The order matters: the Claude function is given to the search and the
// widgets are made before anything is connected or drawn.
LiteratureRail::LiteratureRail(store::Store &store, LiteratureActions &actions, ClaudeSummary claude, QWidget *parent)
    : QWidget(parent), d_(std::make_unique<Private>(this, store, actions))
{
    setObjectName(QStringLiteral("literatureRail"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Must be read before the next line moves the function away.
    d_->claudeOffered = bool(claude);
    d_->search.setClaudeSummary(std::move(claude));
    d_->build(d_->claudeOffered);
    connect(&d_->search, &LiteratureSearch::changed, this, [this] { d_->refresh(); });
    // The history is the signed-in account's: read again when the account changes.
    store::bindSelector(this, store, [](const store::StoreState &s) { return s.authUser ? s.authUser->id : QString(); },
                        [this](const QString &) {
                            d_->history = d_->actions.history();
                            if (d_->open)
                                d_->refresh();
                        });
    // Fills the suggestions and sets the controls at once, so the rail is complete when it is
    // first opened.
    d_->refresh();
    d_->place();
}

LiteratureRail::~LiteratureRail() = default;

bool LiteratureRail::isOpen() const { return d_->open; }
void LiteratureRail::setOpen(bool open) { d_->setOpen(open); }
// Opens the rail if it is closed; blank text does nothing.
void LiteratureRail::searchFor(const QString &query) { d_->runSearch(query); }
LiteratureSearch &LiteratureRail::search() { return d_->search; }
QWidget *LiteratureRail::panel() const { return d_->panel; }
QLineEdit *LiteratureRail::searchBox() const { return d_->box; }
int LiteratureRail::targetWidth() const { return d_->target; }
int LiteratureRail::railWidth() const { return d_->width; }
// The setter for the animated width. It changes just what is drawn and leaves the target alone, so
// the next refresh may bring the rail back to its own width.
void LiteratureRail::setRailWidth(int width) { d_->setWidth(width); }

void LiteratureRail::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    d_->place();
}

bool LiteratureRail::event(QEvent *event)
{
    // The shell re-parents its slide-over panels, which hides them; the rail is always there.
    if (event->type() == QEvent::ParentChange && parentWidget())
        QTimer::singleShot(0, this, [this] {
            // The call was delayed, so the parent may have been taken away again by now.
            if (!parentWidget())
                return;
            // The rail follows the shell's page area: where it starts, and whether it is shown.
            if (QFrame *content = d_->shellContent())
                content->installEventFilter(this);
            // Shown again only if it was hidden, and placed afterwards, since the new parent may
            // have another page area or none.
            if (!isVisible())
                show();
            d_->place();
        });
    // Both can mean that the surroundings have changed, so the position is worked out again before
    // the base class handles the event.
    if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)
        d_->place();
    return QWidget::event(event);
}

// Hears the page area's events. Showing, hiding, moving or resizing it can change where the panel
// starts or whether it appears, so each of them places the panel anew.
bool LiteratureRail::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
        d_->place();
        break;
    default:
        break;
    }
    // The event is passed on and not taken, so the page area still handles it itself.
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::evidence
