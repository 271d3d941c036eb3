/*
 * Shows a Word file as pages of rich text, with text marks, notes, search and undo. openBytes
 * converts and pages the bytes on a worker thread; back on the GUI thread, showPage loads one page
 * into the browser and decorate draws marks, pins and the search flash over it. Annotations and
 * matches are offsets into the whole document's text, which a map made for the shown page turns
 * into cursor positions and back. Adding, editing or removing an annotation goes to the actions,
 * then the history, and then the rows are read again.
 */
#include "media/ui/docxViewer.h"

#include "core/error.h"
#include "core/log.h"
#include "core/richTextResources.h"
#include "core/theme.h"
#include "media/documentAnnotations.h"
#include "media/documentFind.h"
#include "media/docxConverter.h"
#include "media/docxPaging.h"
#include "media/ui/documentViewerParts.h"
#include "media/ui/pdfFindBar.h"
#include "shell/keyRouter.h"
#include "store/dialogs.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace bc::media {

namespace {

constexpr const char *kWordTag = "WordViewer";
// 25,165,824 characters. The converter gets this limit, and its result is measured against it
// again before paging.
constexpr qsizetype kMaxWordHtmlChars = 24LL * 1024 * 1024;
constexpr qsizetype kMaxWordPieces = 30000;

// A missing layout is what marks a failure; error then holds the text the user is shown.
struct WordConverted {
    std::optional<WordLayout> layout;
    QString error;
};

// Runs on a worker thread. The converter bounds nesting and table sizes, so that no single piece
// (and so no page the GUI thread lays out again) takes long; the budget bounds the whole.
WordConverted convertAndPage(const QByteArray &bytes, const QString &fileName, const WordLayoutBudget &budget)
{
    DocxLimits limits;
    limits.maxHtmlChars = kMaxWordHtmlChars;
    const WordHtml html = convertWordFile(bytes, fileName, limits);
    if (!html.html)
        return {std::nullopt, html.error};
    // Paging measures every piece: a document past these bounds would keep a core busy for minutes.
    if (html.html->size() > kMaxWordHtmlChars || splitPieces(*html.html).size() > kMaxWordPieces)
        return {std::nullopt, QStringLiteral("The document is too large to open.")};
    WordLayoutResult paged = layoutWordDocument(*html.html, budget);
    return {std::move(paged.layout), paged.error};
}

} // namespace

// One text mark as drawn on the current page. The cursor positions serve the hit tests of the
// mouse, the offsets serve shownMarks. Both pairs are half open, so the end itself is outside the
// mark. A mark that crosses a page break has an entry for the part on the shown page alone.
struct ShownMark {
    qint64 id = 0;
    QString type;
    int from = 0; // cursor positions in the page
    int to = 0;
    qint64 start = 0; // document offsets, clipped to the page
    qint64 end = 0;
};

namespace {

// A tool's id doubles as the word in the hint and in the tooltip, so changing an id changes the
// text users read.
QString markWord(const QString &tool) { return tool; }

} // namespace

// State and widgets of one viewer. The page number, pageText and map must describe the same page,
// which showPage sees to. The marks and pins are derived from annots and rebuilt by decorate, so
// they are not to be edited on their own.
struct DocxViewer::Private {
    DocxViewer *q = nullptr;
    DocumentAnnotationActions *actions = nullptr;
    std::unique_ptr<AnnotationHistory> history;
    // Raised by openBytes and showFailure. A worker's result counts only if the number it started
    // under is still the current one.
    int gen = 0;
    // Tells the worker paging the document being opened that its result is no longer wanted.
    std::shared_ptr<std::atomic<bool>> cancelPaging;
    std::chrono::milliseconds layoutTime = WordLayoutBudget{}.time;
    // 0 stands for a document without a media row, which is shown without markup.
    qint64 mediaId = 0;
    WordLayout layout;
    int page = 0; // 0-based
    QString pageText;
    // Both directions are relative to the page: offsets count from its first character, positions
    // belong to the browser's document.
    TextMap map;
    QString tool = QStringLiteral("cursor");
    QString color = ANNOTATION_COLORS.first();
    QList<db::DocumentAnnotation> annots;
    QList<ShownMark> marks;
    QList<std::pair<qint64, QToolButton *>> pins;
    QList<TextMatch> matches;
    // Index into matches, or -1 when no match is chosen.
    int active = -1;
    QString flash;
    std::optional<shell::KeyOwnershipToken> undoClaim;
    std::optional<shell::KeyOwnershipToken> findClaim;

    QStackedLayout *stack = nullptr;
    DocumentStatus *status = nullptr;
    QWidget *body = nullptr;
    QWidget *markupBar = nullptr;
    QHash<QString, QPushButton *> tools;
    QWidget *palette = nullptr;
    QList<QPushButton *> swatches;
    QLabel *hint = nullptr;
    QPushButton *undoButton = nullptr, *redoButton = nullptr;
    PdfFindBar *find = nullptr;
    QScrollArea *scroll = nullptr;
    QWidget *sheet = nullptr;
    QTextBrowser *browser = nullptr;
    QWidget *pageBar = nullptr;
    QPushButton *prev = nullptr, *next = nullptr;
    QLabel *pageLabel = nullptr;
    QLineEdit *pageField = nullptr;
    NotePopover *popover = nullptr;

    // value() answers a default page for an index out of range, where operator[] would be
    // undefined.
    qint64 startOf(int p) const { return layout.pages.value(p).start; }
    // A page ends where the next one starts and the last ends with the text, so there are no gaps.
    // With starts at 0, 100 and 250 and 300 characters in all, the ends are 100, 250 and 300.
    qint64 endOf(int p) const { return p + 1 < layout.pages.size() ? layout.pages[p + 1].start : layout.text.size(); }
    void showPage(int p);
    void decorate();
    void updateControls();
    void reloadAnnotations();
    void add(const AnnotationValues &values);
    void remove(qint64 id);
    void runFind(const QString &query);
    void goToMatch(int index);
    void fail(const QString &reason);
};

// Common end of a failed opening and of showFailure: the status panel covers the body and
// listeners get the same reason the user sees.
void DocxViewer::Private::fail(const QString &reason)
{
    status->showFailure(QStringLiteral("Could not render document"), reason);
    stack->setCurrentWidget(status);
    emit q->failed(reason);
}

void DocxViewer::Private::showPage(int p)
{
    if (layout.pages.isEmpty())
        return;
    // Callers may pass a page out of range; the nearest one is shown. With 5 pages, -1 gives the
    // first and 9 gives index 4.
    page = std::clamp(p, 0, int(layout.pages.size()) - 1);
    const WordPage &wp = layout.pages[page];
    const QStringList pieces = layout.pieces.mid(wp.firstPiece, wp.pieceCount);
    // The page's text comes from the same pieces as its HTML, because mapText has to pair the
    // characters of the one with the positions of the other.
    pageText.clear();
    for (const QString &piece : pieces)
        pageText += htmlTextContent(piece);
    setWordContent(*browser->document(), pieces.join(QString()));
    map = mapText(*browser->document(), pageText);
    popover->hide();
    // decorate reads page, pageText and map, so it must follow them. It also sets the height of
    // the page, which is why scrolling to the top comes last.
    decorate();
    updateControls();
    scroll->verticalScrollBar()->setValue(0);
}

// Marks, pins and the find flash over the current page, from the annotations and the match.
void DocxViewer::Private::decorate()
{
    QTextDocument *doc = browser->document();
    // Formats from an earlier pass go first: the page's own formats come back with its HTML.
    if (!marks.isEmpty()) {
        // Loading the same HTML again gives the same positions, so the map made by showPage stays
        // valid. Without earlier marks nothing was merged into the document and the reload can be
        // left out.
        const WordPage &wp = layout.pages[page];
        setWordContent(*doc, layout.pieces.mid(wp.firstPiece, wp.pieceCount).join(QString()));
    }
    marks.clear();
    // deleteLater puts the deletion off until control is back in the event loop, so a pin is not
    // destroyed while one of its own events is being handled.
    for (auto &[id, pin] : pins)
        pin->deleteLater();
    pins.clear();
    const qint64 start = startOf(page), end = endOf(page);
    // Turns a document offset into a cursor position, held within the page. On a page that starts
    // at 1000 and has 400 characters, offset 1150 reads entry 150 and offset 1600 reads entry 400.
    // The lookup thus relies on the map having an entry for the end of the text as well.
    auto position = [&](qint64 offset) {
        const qint64 local = std::clamp<qint64>(offset - start, 0, pageText.size());
        return map.offsetToPosition[size_t(local)];
    };
    for (const db::DocumentAnnotation &a : annots) {
        const QJsonObject anchor = parseAnchor(a.anchor);
        if (a.type == QLatin1String("note")) {
            const auto offset = anchorOffset(anchor);
            // A note exactly on a page break belongs to the page that starts there, so it is not
            // pinned twice.
            if (!offset || *offset < start || *offset >= end)
                continue;
            auto *pin = new QToolButton(browser->viewport());
            pin->setAccessibleName(QStringLiteral("Note"));
            pin->setToolTip(noteTitle(a.text, 80));
            pin->setFixedSize(15, 15);
            pin->setCursor(Qt::PointingHandCursor);
            pin->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid rgba(0,0,0,0.35); border-radius: 7px; }").arg(a.color));
            QTextCursor c(doc);
            c.setPosition(position(*offset));
            const QRect r = browser->cursorRect(c);
            pin->move(r.left() - 7, r.top() + (r.height() - 15) / 2);
            pin->show();
            // The loop's row lives in annots, which a reload replaces, so the click handler keeps
            // copies.
            const qint64 id = a.id;
            const QString text = a.text;
            QObject::connect(pin, &QToolButton::clicked, q, [this, id, text, pin] {
                // A second click on the same pin closes its popover, while a click on another pin
                // moves on to that note.
                if (popover->isVisible() && popover->noteId() == id) {
                    popover->hide();
                    return;
                }
                // An offset of 18 px puts the popover just below and right of the 15 px pin. The
                // point is mapped to the viewer because the viewer is the popover's parent.
                popover->openFor(id, text, pin->mapTo(q, QPoint(18, 18)));
            });
            pins.append({id, pin});
            continue;
        }
        const auto range = anchorRange(anchor);
        // Ranges that merely touch the page are left out: 50 to 100 does not show on a page that
        // starts at 100.
        if (!range || range->second <= start || range->first >= end)
            continue;
        // On a page from 100 to 200, a range from 180 to 230 is drawn from 180 to 200; the page
        // after it draws 200 to 230.
        const qint64 from = std::max(range->first, start), to = std::min(range->second, end);
        ShownMark m{a.id, a.type, position(from), position(to), from, to};
        QTextCursor c(doc);
        c.setPosition(m.from);
        c.setPosition(m.to, QTextCursor::KeepAnchor);
        QTextCharFormat f;
        if (a.type == QLatin1String("underline")) {
            f.setUnderlineStyle(QTextCharFormat::SingleUnderline);
            f.setUnderlineColor(QColor(a.color));
        } else if (a.type == QLatin1String("strikethrough")) {
            f.setFontStrikeOut(true);
            // A pale colour is hard to read as text, so its brightness is divided by 2.5.
            f.setForeground(QColor(a.color).darker(250));
        } else {
            f.setBackground(highlightFill(a.color));
        }
        f.setToolTip(QStringLiteral("Click to remove ") + markWord(a.type));
        // Merging touches just the properties set in f. The text keeps its own font and size, and
        // overlapping marks add up; where two set the same property, the later one in annots wins.
        c.mergeCharFormat(f);
        marks.append(m);
    }
    // The find flash.
    QList<QTextEdit::ExtraSelection> extra;
    flash.clear();
    if (active >= 0 && active < matches.size()) {
        const TextMatch m = matches[active];
        // A match that runs over a page break flashes just its part on this page. If it lies
        // wholly elsewhere, to does not exceed from and there is no flash, as after paging away
        // from the match.
        const qint64 from = std::max(m.start, start), to = std::min(m.end, end);
        if (to > from) {
            QTextEdit::ExtraSelection s;
            s.cursor = QTextCursor(doc);
            s.cursor.setPosition(position(from));
            s.cursor.setPosition(position(to), QTextCursor::KeepAnchor);
            // An extra selection is painted over the text without changing the document's formats,
            // so moving the flash needs no reload of the page.
            s.format.setBackground(QColor(255, 214, 0, 166));
            extra << s;
            flash = layout.text.mid(from, to - from);
        }
    }
    browser->setExtraSelections(extra);
    // The page grows with its content; the sheet keeps at least a page's height.
    browser->setFixedHeight(std::max(kWordPageFill, int(std::ceil(doc->size().height())) + 8));
    // Comes after the fixed height is set, since the sheet takes its size from the browser inside
    // it.
    sheet->adjustSize();
}

// Brings the controls in line with the page, tool, colour and history. It has to be called after a
// change to one of these, as nothing watches them.
void DocxViewer::Private::updateControls()
{
    const int count = int(layout.pages.size());
    // With one page or none the bar is hidden, so the label "Page 1 of 0" of an empty layout is
    // not seen.
    pageBar->setVisible(count > 1);
    pageLabel->setText(QStringLiteral("Page %1 of %2").arg(page + 1).arg(count));
    pageField->setText(QString::number(page + 1));
    prev->setEnabled(page > 0);
    next->setEnabled(page + 1 < count);
    const bool markup = actions && mediaId != 0;
    markupBar->setVisible(markup);
    // Checking a button emits toggled, which calls setTool with the same tool and so runs this
    // method again. The nested run ends the chain, because setting a state the button already has
    // emits nothing.
    for (auto it = tools.begin(); it != tools.end(); ++it)
        it.value()->setChecked(it.key() == tool);
    palette->setVisible(markup && tool != QLatin1String("cursor"));
    for (QPushButton *s : swatches)
        s->setChecked(s->property("color").toString() == color);
    // Notes take a colour too, so the palette shows for them, while the hint is about tools that
    // work on selected text.
    const bool marking = tool != QLatin1String("cursor") && tool != QLatin1String("note");
    hint->setVisible(markup && marking);
    hint->setText(QStringLiteral("Select text to ") + markWord(tool) + QStringLiteral(" it"));
    undoButton->setEnabled(history && history->canUndo());
    redoButton->setEnabled(history && history->canRedo());
}

// When the read fails, the rows held so far stay and the page is drawn from them.
void DocxViewer::Private::reloadAnnotations()
{
    if (actions && mediaId != 0) {
        try {
            annots = actions->list(mediaId);
        } catch (...) {
            log::warn(kWordTag, QStringLiteral("Failed to load annotations: ") + errorText(std::current_exception()));
        }
    }
    decorate();
    updateControls();
}

// Needs actions and history, so callers check markupEnabled first. A failed save is logged, and
// the reload then drops nothing but the mark that was not stored.
void DocxViewer::Private::add(const AnnotationValues &values)
{
    try {
        const qint64 id = actions->add(values);
        // Recorded after the save, because the entry needs the new row's id and a failed save must
        // leave nothing to undo.
        history->recordAdd(id, values);
    } catch (...) {
        log::warn(kWordTag, QStringLiteral("Failed to save annotation: ") + errorText(std::current_exception()));
    }
    reloadAnnotations();
}

// An id that annots does not hold is ignored, which covers a row that went away while its popover
// was open.
void DocxViewer::Private::remove(qint64 id)
{
    const auto row = std::find_if(annots.cbegin(), annots.cend(), [id](const db::DocumentAnnotation &a) { return a.id == id; });
    if (row == annots.cend())
        return;
    try {
        // The whole row is copied, as undoing the deletion has to put its content back.
        const db::DocumentAnnotation before = *row;
        actions->remove(id);
        history->recordDelete(before);
    } catch (...) {
        log::warn(kWordTag, QStringLiteral("Failed to save annotation: ") + errorText(std::current_exception()));
    }
    popover->hide();
    reloadAnnotations();
}

void DocxViewer::Private::runFind(const QString &query)
{
    // The search runs over the whole document's text, so matches on pages not yet shown are found
    // and counted too.
    matches = findInText(layout.text, query);
    active = -1;
    if (matches.isEmpty()) {
        find->setMatches(0, 0);
        decorate();
        return;
    }
    goToMatch(0);
}

// index must lie within matches; it is not checked here. An empty list is the one case that is
// caught.
void DocxViewer::Private::goToMatch(int index)
{
    if (matches.isEmpty())
        return;
    active = index;
    find->setMatches(int(matches.size()), active);
    // A match belongs to the page its first character is on. showPage decorates by itself, so
    // decorate is called directly just when the page stays the same.
    const int target = pageOfOffset(layout.pages, matches[active].start);
    if (target != page)
        showPage(target);
    else
        decorate();
    // The flash is brought to the middle of the view.
    const QList<QTextEdit::ExtraSelection> extra = browser->extraSelections();
    if (!extra.isEmpty()) {
        const QRect r = browser->cursorRect(extra.first().cursor);
        const QPoint inSheet = browser->mapTo(sheet, r.center());
        // The vertical margin of half the view's height does the centring; a small margin would
        // stop scrolling once the flash came into sight at an edge.
        scroll->ensureVisible(inSheet.x(), inSheet.y(), 20, scroll->viewport()->height() / 2);
    }
}

namespace {

} // namespace

// Without annotation actions the viewer only displays: no history is made and the markup row stays
// hidden. The pointer is kept but not owned, so the actions must outlive the viewer.
DocxViewer::DocxViewer(DocumentAnnotationActions *annotations, QWidget *parent) : QWidget(parent), d(std::make_unique<Private>())
{
    d->q = this;
    d->actions = annotations;
    if (annotations)
        d->history = std::make_unique<AnnotationHistory>(*annotations);
    setAccessibleName(QStringLiteral("Word viewer"));
    setObjectName(QStringLiteral("docxViewer"));
    setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(this, QStringLiteral("#docxViewer { background: {--bg-page}; }"));
    // The viewer must be able to hold the focus itself, or keyPressEvent would not get its
    // shortcuts after a click beside the fields.
    setFocusPolicy(Qt::StrongFocus);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    d->stack = new QStackedLayout;
    outer->addLayout(d->stack);
    d->status = new DocumentStatus(this);
    d->stack->addWidget(d->status);

    d->body = new QWidget(this);
    auto *col = new QVBoxLayout(d->body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    auto *toolbar = new QWidget(d->body);
    toolbar->setObjectName(QStringLiteral("docxToolbar"));
    toolbar->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(toolbar, QStringLiteral("#docxToolbar { background: {--bg-white}; border-bottom: 1px solid {--border}; }"
                                                    " QLabel { color: {--text-secondary}; font-size: 12px; }"));
    auto *bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(8, 6, 8, 6);
    bar->setSpacing(4);
    // The struct is just a carrier. Its widgets belong to their Qt parents, so the pointers copied
    // from it below stay valid after it is gone.
    MarkupToolbar markupTools = buildMarkupToolbar(
        toolbar, 0, {QStringLiteral("select text"), QStringLiteral("Add note — click a spot")},
        [this](const QString &id) { setTool(id); }, [this](const QString &c) { setColor(c); });
    d->markupBar = markupTools.bar;
    QHBoxLayout *markup = markupTools.row;
    d->tools = markupTools.tools;
    d->palette = markupTools.palette;
    d->swatches = markupTools.swatches;
    d->undoButton = markupTools.undo;
    d->redoButton = markupTools.redo;
    d->hint = new QLabel(d->markupBar);
    markup->addWidget(d->hint);
    connect(d->undoButton, &QPushButton::clicked, this, &DocxViewer::undo);
    connect(d->redoButton, &QPushButton::clicked, this, &DocxViewer::redo);
    bar->addWidget(d->markupBar);
    bar->addStretch(1);
    auto *findButton = documentBarButton(QStringLiteral("⌕"), QStringLiteral("Find (Ctrl+F)"), toolbar);
    bar->addWidget(findButton);
    connect(findButton, &QPushButton::clicked, this, &DocxViewer::openFind);
    col->addWidget(toolbar);

    d->find = new PdfFindBar(d->body);
    d->find->hide();
    auto *findRow = new QHBoxLayout;
    findRow->setContentsMargins(8, 0, 8, 0);
    findRow->addStretch(1);
    findRow->addWidget(d->find);
    col->addLayout(findRow);
    connect(d->find, &PdfFindBar::queryChanged, this, [this](const QString &q) { d->runFind(q); });
    // With no matches goToMatch returns at once, whatever stepMatch answers.
    connect(d->find, &PdfFindBar::next, this, [this] { d->goToMatch(stepMatch(d->active, int(d->matches.size()), 1)); });
    connect(d->find, &PdfFindBar::previous, this, [this] { d->goToMatch(stepMatch(d->active, int(d->matches.size()), -1)); });
    // Query, matches and index are cleared before decorate, which then draws the page without a
    // flash. Handing the focus back to the viewer keeps its shortcuts working after the find field
    // is hidden.
    connect(d->find, &PdfFindBar::closed, this, [this] {
        d->find->hide();
        d->find->setQuery(QString());
        d->matches.clear();
        d->active = -1;
        d->decorate();
        setFocus(Qt::OtherFocusReason);
    });

    d->scroll = new QScrollArea(d->body);
    d->scroll->setFrameShape(QFrame::NoFrame);
    d->scroll->setWidgetResizable(false);
    d->scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    d->scroll->setAccessibleName(QStringLiteral("Word document"));
    auto *holder = new QWidget;
    auto *holderCol = new QVBoxLayout(holder);
    holderCol->setContentsMargins(20, 20, 20, 20);
    d->sheet = new QWidget(holder);
    d->sheet->setObjectName(QStringLiteral("docxSheet"));
    d->sheet->setAttribute(Qt::WA_StyledBackground);
    // The page: up to 760 px wide with 40 × 56 px padding, always white like paper.
    d->sheet->setStyleSheet(QStringLiteral("#docxSheet { background: #ffffff; border: 1px solid #d4d4d8; }"));
    auto *sheetCol = new QVBoxLayout(d->sheet);
    sheetCol->setContentsMargins(56, 40, 56, 40);
    d->browser = new QTextBrowser(d->sheet);
    // A converted document's pictures come inline; nothing else it names is read.
    d->browser->setDocument(new RichTextDocument(d->browser));
    d->browser->setFrameShape(QFrame::NoFrame);
    // The browser would otherwise load a clicked link in place of the page. Clicks go through
    // anchorClicked instead, where http and https links are opened externally and other schemes
    // are ignored.
    d->browser->setOpenLinks(false);
    // The browser is made as tall as its content, so scrolling is left to the scroll area around
    // it.
    d->browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    d->browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A fixed width makes lines break alike at different window sizes. The pins are placed once by
    // decorate and would be out of place if a resize wrapped the text anew.
    d->browser->setLineWrapMode(QTextEdit::FixedPixelWidth);
    d->browser->setLineWrapColumnOrWidth(kWordPageTextWidth);
    d->browser->setFixedWidth(kWordPageTextWidth);
    d->browser->setAccessibleName(QStringLiteral("Document page"));
    QPalette paper = d->browser->palette();
    paper.setColor(QPalette::Base, Qt::white);
    paper.setColor(QPalette::Text, QColor(15, 23, 42));
    d->browser->setPalette(paper);
    d->browser->setStyleSheet(QStringLiteral("QTextBrowser { background: #ffffff; color: #0f172a; border: none; padding: 0; margin: 0; }"));
    // Mouse events go to the viewport, not to the browser, so the filter sits there. Tracking
    // reports moves without a pressed button, which the pointer shape over marks depends on.
    d->browser->viewport()->installEventFilter(this);
    d->browser->viewport()->setMouseTracking(true);
    connect(d->browser, &QTextBrowser::anchorClicked, this, [](const QUrl &url) {
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
            store::openExternalLink(url.toString());
    });
    sheetCol->addWidget(d->browser);
    holderCol->addWidget(d->sheet, 0, Qt::AlignHCenter);
    d->scroll->setWidget(holder);
    d->scroll->setWidgetResizable(true);
    col->addWidget(d->scroll, 1);

    d->pageBar = new QWidget(d->body);
    auto *pages = new QHBoxLayout(d->pageBar);
    pages->setContentsMargins(8, 0, 8, 6);
    pages->addStretch(1);
    d->prev = documentBarButton(QStringLiteral("‹ Previous page"), QStringLiteral("Previous page"), d->pageBar);
    d->pageLabel = new QLabel(d->pageBar);
    widgets::setThemedStyle(d->pageLabel, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; }"));
    d->pageField = new QLineEdit(d->pageBar);
    d->pageField->setAccessibleName(QStringLiteral("Go to page"));
    d->pageField->setFixedWidth(48);
    d->pageField->setAlignment(Qt::AlignCenter);
    // QLineEdit emits returnPressed only for input its validator accepts, so an empty field or 0
    // does nothing. A number past the last page is accepted and ends on the last page.
    d->pageField->setValidator(new QIntValidator(1, 1000000, d->pageField));
    widgets::setThemedStyle(d->pageField, QStringLiteral("QLineEdit { border: 1px solid {--border}; border-radius: 6px; padding: 2px 4px;"
                                                         " background: {--bg-white}; color: {--text-primary}; }"));
    d->next = documentBarButton(QStringLiteral("Next page ›"), QStringLiteral("Next page"), d->pageBar);
    for (QWidget *w : {static_cast<QWidget *>(d->prev), static_cast<QWidget *>(d->pageLabel), static_cast<QWidget *>(d->pageField),
                       static_cast<QWidget *>(d->next)})
        pages->addWidget(w);
    pages->addStretch(1);
    col->addWidget(d->pageBar);
    // goToPage counts from 1 and d->page from 0. On index 2, shown as page 3, "previous" passes 2
    // and "next" passes 4.
    connect(d->prev, &QPushButton::clicked, this, [this] { goToPage(d->page); });
    connect(d->next, &QPushButton::clicked, this, [this] { goToPage(d->page + 2); });
    connect(d->pageField, &QLineEdit::returnPressed, this, [this] { goToPage(d->pageField->text().toInt()); });
    d->stack->addWidget(d->body);

    // A child of the viewer rather than of the scrolled page, so it lies over the toolbar and page
    // alike and is not cut off at the sheet's edge.
    d->popover = new NotePopover(this);
    connect(d->popover, &NotePopover::saveRequested, this, [this](qint64 id, const QString &text) {
        d->popover->hide();
        const auto row = std::find_if(d->annots.cbegin(), d->annots.cend(), [id](const db::DocumentAnnotation &a) { return a.id == id; });
        if (row == d->annots.cend())
            return;
        try {
            // The old text is copied before the update because the undo entry needs both versions.
            // If the update throws, no entry is recorded.
            const QString before = row->text;
            d->actions->update(id, {{QStringLiteral("text"), text}});
            d->history->recordUpdate(id, {{QStringLiteral("text"), before}}, {{QStringLiteral("text"), text}});
        } catch (...) {
            log::warn(kWordTag, QStringLiteral("Failed to save annotation: ") + errorText(std::current_exception()));
        }
        d->reloadAnnotations();
    });
    connect(d->popover, &NotePopover::cancelRequested, this, [this](qint64, const QString &) { d->popover->hide(); });
    connect(d->popover, &NotePopover::deleteRequested, this, [this](qint64 id) { d->remove(id); });
    d->updateControls();
}

DocxViewer::~DocxViewer()
{
    // The parts that reach the private state go before it does; the page's viewport stops reporting
    // to this viewer first, since it still sends events while the page around it is destroyed.
    d->browser->viewport()->removeEventFilter(this);
    // The worker is not waited for. It has its own copies of the input and a share of the flag, so
    // it may finish after the viewer is gone; its watcher is a child of the viewer, so no result
    // is delivered then.
    if (d->cancelPaging)
        d->cancelPaging->store(true);
    delete d->popover;
    delete d->body;
}

// Starts an opening and returns at once; the outcome arrives as opened or failed. A second call
// may come while the first is still running: the earlier worker is told to stop, and its result is
// dropped even if it was already finished.
void DocxViewer::openBytes(const QByteArray &bytes, const QString &fileName, qint64 mediaId)
{
    const int gen = ++d->gen;
    if (d->cancelPaging)
        d->cancelPaging->store(true);
    // Each opening gets a flag of its own. Resetting the old one would let the cancelled worker
    // carry on.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    d->cancelPaging = cancel;
    d->mediaId = mediaId;
    // With no pages, showPage and the mouse handling do nothing until the new layout is there.
    d->layout = {};
    d->annots.clear();
    d->matches.clear();
    d->active = -1;
    d->tool = QStringLiteral("cursor");
    // A new history keeps undo from reaching into the annotations of the document shown before.
    if (d->actions)
        d->history = std::make_unique<AnnotationHistory>(*d->actions);
    d->status->showBusy(QStringLiteral("Rendering document…"));
    d->stack->setCurrentWidget(d->status);
    auto *watcher = new QFutureWatcher<WordConverted>(this);
    connect(watcher, &QFutureWatcher<WordConverted>::finished, this, [this, watcher, gen] {
        // Comes before the check of the number, so that the watcher of a dropped opening is freed
        // too. The deletion is deferred, so result() can still be read below.
        watcher->deleteLater();
        if (gen != d->gen)
            return;
        WordConverted result = watcher->result();
        if (!result.layout) {
            d->fail(result.error);
            return;
        }
        d->layout = std::move(*result.layout);
        d->stack->setCurrentWidget(d->body);
        // The rows are read before showPage, so its decoration already draws them.
        // reloadAnnotations would not do here: it decorates at once, while the map still belongs
        // to the earlier page.
        if (d->actions && d->mediaId != 0) {
            try {
                d->annots = d->actions->list(d->mediaId);
            } catch (...) {
                log::warn(kWordTag, QStringLiteral("Failed to load annotations: ") + errorText(std::current_exception()));
            }
        }
        d->showPage(0);
        emit opened();
    });
    const std::chrono::milliseconds time = d->layoutTime;
    // The lambda's share of cancel keeps the flag alive for the raw pointer in the budget. The
    // time is passed as a copy, so the worker does not touch the viewer's state.
    watcher->setFuture(QtConcurrent::run([bytes, fileName, cancel, time] {
        return convertAndPage(bytes, fileName, WordLayoutBudget{time, cancel.get()});
    }));
}

void DocxViewer::showFailure(const QString &reason)
{
    // Raising the number also drops a result still on its way, which would otherwise replace the
    // message with a document.
    ++d->gen;
    if (d->cancelPaging)
        d->cancelPaging->store(true);
    d->fail(reason);
}

// Takes effect with the next openBytes; a worker already running keeps the time it was given.
void DocxViewer::setLayoutTime(std::chrono::milliseconds time) { d->layoutTime = time; }

int DocxViewer::pageCount() const { return int(d->layout.pages.size()); }
// Pages count from 1 for callers and from 0 inside, so this method, goToPage and pageStart
// convert.
int DocxViewer::currentPage() const { return d->page + 1; }
void DocxViewer::goToPage(int page) { d->showPage(page - 1); }
QString DocxViewer::documentText() const { return d->layout.text; }
qint64 DocxViewer::pageStart(int page) const { return d->startOf(page - 1); }
QString DocxViewer::tool() const { return d->tool; }

void DocxViewer::setTool(const QString &tool)
{
    d->tool = tool;
    d->updateControls();
}

void DocxViewer::setColor(const QString &color)
{
    d->color = color;
    d->updateControls();
}

bool DocxViewer::markupEnabled() const { return d->actions && d->mediaId != 0; }

// Takes offsets within the shown page and stores them relative to the document: on a page starting
// at 1000, 20 to 35 becomes 1020 to 1035. An empty or reversed range and the cursor and note tools
// are ignored.
void DocxViewer::markPageRange(qint64 from, qint64 to)
{
    if (!markupEnabled() || to <= from || d->tool == QLatin1String("cursor") || d->tool == QLatin1String("note"))
        return;
    const qint64 start = d->startOf(d->page);
    // The tool's id is stored as the annotation's type, which decorate later compares to choose
    // the format.
    d->add({d->mediaId, d->tool, std::nullopt, rangeAnchor(from + start, to + start), d->color, QString()});
}

// The note is saved at once with empty text; its pin then opens the popover where the text is
// written.
void DocxViewer::placeNoteAt(qint64 pageOffset)
{
    if (markupEnabled())
        d->add({d->mediaId, QStringLiteral("note"), std::nullopt, offsetAnchor(pageOffset + d->startOf(d->page)), d->color, QString()});
}

QList<db::DocumentAnnotation> DocxViewer::annotations() const { return d->annots; }

QList<std::pair<qint64, qint64>> DocxViewer::shownMarks() const
{
    QList<std::pair<qint64, qint64>> out;
    for (const ShownMark &m : d->marks)
        out.append({m.start, m.end});
    return out;
}

QList<qint64> DocxViewer::shownNotes() const
{
    QList<qint64> out;
    for (const auto &[id, pin] : d->pins)
        out << id;
    return out;
}

void DocxViewer::clickMark(qint64 id)
{
    if (store::confirmDialog(QStringLiteral("Delete this annotation?")))
        d->remove(id);
}

void DocxViewer::undo()
{
    if (d->history && d->history->undo()) {
        // The open note may be gone or changed after the step, so its popover is closed before the
        // rows are read again.
        d->popover->hide();
        d->reloadAnnotations();
    }
}

void DocxViewer::redo()
{
    if (d->history && d->history->redo()) {
        d->popover->hide();
        d->reloadAnnotations();
    }
}

PdfFindBar *DocxViewer::findBar() const { return d->find; }

void DocxViewer::openFind()
{
    d->find->show();
    d->find->focusQuery();
}

int DocxViewer::matchCount() const { return int(d->matches.size()); }
int DocxViewer::activeMatch() const { return d->active; }
QString DocxViewer::flashText() const { return d->flash; }
DocumentStatus *DocxViewer::status() const { return d->status; }
QTextBrowser *DocxViewer::page() const { return d->browser; }
QWidget *DocxViewer::notePopover() const { return d->popover; }

bool DocxViewer::eventFilter(QObject *watched, QEvent *event)
{
    // Until a document is laid out there is no map, and offsetOf below would clamp to an upper
    // bound of -1.
    if (watched != d->browser->viewport() || d->layout.pages.isEmpty())
        return QWidget::eventFilter(watched, event);
    const bool markup = markupEnabled();
    if (event->type() == QEvent::MouseButtonPress && d->popover->isVisible()) {
        d->popover->hide(); // a click outside closes it
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        // cursorForPosition answers the nearest position, so a click beside or below the text
        // still gives one.
        const int pos = d->browser->cursorForPosition(mouse->position().toPoint()).position();
        auto offsetOf = [this](int position) {
            const int clamped = std::clamp(position, 0, int(d->map.positionToOffset.size()) - 1);
            return qint64(d->map.positionToOffset[size_t(clamped)]);
        };
        if (markup && d->tool != QLatin1String("cursor") && d->tool != QLatin1String("note")) {
            QTextCursor selection = d->browser->textCursor();
            if (selection.hasSelection()) {
                // Both offsets are read and the selection is cleared before markPageRange, because
                // that ends in decorate, which can reload the content under the cursor. Clearing
                // also keeps the next plain click from marking the same text again.
                const qint64 from = offsetOf(selection.selectionStart()), to = offsetOf(selection.selectionEnd());
                selection.clearSelection();
                d->browser->setTextCursor(selection);
                markPageRange(from, to);
            }
            // The browser still gets the release, which it needs to end its own drag.
            return false;
        }
        // A click on a mark (not a drag that selected text) asks to remove it.
        if (d->browser->textCursor().hasSelection())
            return false;
        for (const ShownMark &m : d->marks)
            if (pos >= m.from && pos < m.to) {
                if (markup)
                    clickMark(m.id);
                // The loop must end here: removing the mark makes decorate rebuild d->marks, the
                // list being walked. It also means that a click on a mark with the note tool
                // offers removal and places no note.
                return true;
            }
        if (markup && d->tool == QLatin1String("note")) {
            placeNoteAt(offsetOf(pos));
            return true;
        }
    }
    if (event->type() == QEvent::MouseMove) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const int pos = d->browser->cursorForPosition(mouse->position().toPoint()).position();
        bool onMark = false;
        for (const ShownMark &m : d->marks)
            onMark = onMark || (pos >= m.from && pos < m.to);
        // The hand appears just with the cursor tool; with the others the text pointer stays, as
        // they select text or set a note.
        d->browser->viewport()->setCursor(onMark && markup && d->tool == QLatin1String("cursor") ? Qt::PointingHandCursor
                                                                                                : Qt::IBeamCursor);
    }
    return QWidget::eventFilter(watched, event);
}

void DocxViewer::keyPressEvent(QKeyEvent *event)
{
    const bool mod = event->modifiers() & Qt::ControlModifier;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    // Undo and redo are the text field's own while one is being typed in.
    QWidget *focus = QApplication::focusWidget();
    // focusWidget may be null; the casts then give null as well and nothing counts as typing. The
    // note, find and page fields are all covered by these two classes.
    const bool typing = qobject_cast<QLineEdit *>(focus) || qobject_cast<QPlainTextEdit *>(focus);
    if (typing && mod && (event->key() == Qt::Key_Z || event->key() == Qt::Key_R)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Checked after the typing case but not barred by it, so Ctrl+F opens the search from within a
    // field too.
    if (mod && event->key() == Qt::Key_F) {
        openFind();
        return;
    }
    // Shift is excluded so that Ctrl+Shift+Z falls through to redo below.
    if (mod && event->key() == Qt::Key_Z && !shift) {
        undo();
        return;
    }
    if (mod && (event->key() == Qt::Key_R || (event->key() == Qt::Key_Z && shift))) {
        redo();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DocxViewer::showEvent(QShowEvent *event)
{
    // The viewer claims the undo and find keys just while it is visible; hideEvent gives them
    // back. emplace drops a token still held before it makes the new one, so showing twice does
    // not leave two claims.
    d->undoClaim.emplace(shell::KeyScope::Undo);
    d->findClaim.emplace(shell::KeyScope::Find);
    QWidget::showEvent(event);
}

void DocxViewer::hideEvent(QHideEvent *event)
{
    d->undoClaim.reset();
    d->findClaim.reset();
    QWidget::hideEvent(event);
}

} // namespace bc::media
