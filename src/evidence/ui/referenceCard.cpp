/*
 * Makes the labels that evidence lists are built from, and the card for one stored reference. The
 * two label classes keep what they have measured or drawn, and work it out anew when the text or
 * font changes; textLabel, linkLabel and glyphLabel hand them out as plain QLabel pointers.
 * makeReferenceCard stacks such labels in a frame, leaving out empty details. The card's links and
 * its open button all go through openStoredLink, which checks an address before passing it on,
 * while the other buttons run the caller's callbacks.
 */
#include "evidence/ui/referenceCard.h"

#include "card/ui/cardWidgets.h"
#include "core/log.h"
#include "evidence/citation.h"
#include "evidence/ui/evidenceBadges.h"
#include "store/dialogs.h"
#include "widgets/richLabel.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::evidence {

namespace {

// A word-wrapped label that remembers its height for the last few widths: a scroll area lays its
// content out at two widths (with and without its bar), and a long list would otherwise lay every
// text out again at each pass.
class WrappedText : public QLabel {
public:
    explicit WrappedText(const QString &text, QWidget *parent = nullptr) : QLabel(text, parent) { setWordWrap(true); }
    int heightForWidth(int width) const override
    {
        // Has to come before the lookup, or a height measured for an earlier text or font would be
        // returned.
        sync();
        if (const auto it = heights_.constFind(width); it != heights_.constEnd())
            return *it;
        // Resizing a window passes through many widths, so the store is emptied at eight entries
        // instead of growing with each one.
        if (heights_.size() >= 8)
            heights_.clear();
        const int h = QLabel::heightForWidth(width);
        heights_.insert(width, h);
        return h;
    }
    // QLabel works both hints out by laying the text out at several trial widths (a "nice" shape for
    // the preferred size, one word per line for the minimum): most of a long list's layout time. In a
    // column the width comes from the layout and the height from heightForWidth, so the hints are the
    // text's one-line width (at most 80 characters) and a few characters.
    QSize minimumSizeHint() const override
    {
        // With an average character of 7 px and a font 16 px high this gives 56 × 16 plus the
        // frame, whatever the text is.
        const QFontMetrics fm(font());
        return QSize(fm.averageCharWidth() * 8, fm.height()) + frame();
    }
    QSize sizeHint() const override
    {
        sync();
        if (!hint_.isValid()) {
            const QFontMetrics fm(font());
            const int cap = fm.averageCharWidth() * 80;
            // Measuring rich text here would count its tags as visible characters, so it is taken
            // to be as wide as the cap.
            const int oneLine = textFormat() == Qt::RichText ? cap : fm.horizontalAdvance(text());
            const int width = std::min(oneLine, cap);
            // The height is an estimate from whole multiples of the cap: with a cap of 560 px, a
            // text 1200 px long gives 1200 / 560 + 1 = 3 lines at width 560. Rich text comes out
            // as 2 lines. The max keeps a font without a width from dividing by zero.
            hint_ = QSize(width, fm.lineSpacing() * (oneLine / std::max(1, cap) + 1)) + frame();
        }
        return hint_;
    }

private:
    QSize frame() const
    {
        const QMargins m = contentsMargins();
        return {m.left() + m.right() + 2 * margin(), m.top() + m.bottom() + 2 * margin()};
    }
    // QLabel::setText is not virtual, so a change is found by comparing at each query. Only text
    // and font are compared: set the text format and margins before the label is first measured.
    // The stored values are mutable because the size queries are const.
    void sync() const
    {
        if (text() != text_ || font() != font_) {
            text_ = text();
            font_ = font();
            heights_.clear();
            hint_ = QSize();
        }
    }

    mutable QString text_;
    mutable QFont font_;
    mutable QHash<int, int> heights_;
    mutable QSize hint_;
};

// A label that draws its symbol from a pixmap shared by all labels with the same look, instead of
// laying the text out at each paint. Both size hints are the picture's size, so a layout that
// keeps to the minimum does not cut the symbol off.
class GlyphLabel : public QLabel {
public:
    GlyphLabel(const QString &glyph, QWidget *parent) : QLabel(glyph, parent) {}
    QSize sizeHint() const override { return picture().size; }
    QSize minimumSizeHint() const override { return picture().size; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Picture &p = picture();
        QPainter painter(this);
        const QRect r = contentsRect();
        // Without AlignVCenter the picture goes to the top; horizontally it starts at the left
        // whatever the alignment.
        const int y = alignment() & Qt::AlignVCenter ? r.top() + (r.height() - p.size.height()) / 2 : r.top();
        painter.drawPixmap(r.left(), y, p.pixmap);
    }

private:
    struct Picture {
        QPixmap pixmap;
        QSize size;
    };
    // The reference points into the shared hash, and a later call may clear or regrow that hash,
    // so use it before asking for another picture.
    const Picture &picture() const
    {
        static QHash<QString, Picture> pictures; // a handful of symbols × fonts × colours
        const qreal dpr = devicePixelRatioF();
        const QColor colour = palette().color(foregroundRole());
        // Everything that alters the drawn pixels is in the key. A new colour, or a move to a
        // screen with another pixel ratio, therefore gets its own picture.
        const QString key = text() + QLatin1Char('|') + font().key() + QLatin1Char('|') + colour.name(QColor::HexArgb) +
                            QLatin1Char('|') + QString::number(dpr);
        if (const auto it = pictures.constFind(key); it != pictures.constEnd())
            return *it;
        // Tested before the insert, so the hash holds at most 65 pictures.
        if (pictures.size() > 64)
            pictures.clear();
        const QFontMetrics fm(font());
        Picture p;
        // The size is in logical pixels and the pixmap in device pixels: 10 × 16 at a ratio of 1.5
        // gives a pixmap of 15 × 24. A width of at least 1 keeps the pixmap paintable when the
        // text is empty.
        p.size = QSize(std::max(1, fm.horizontalAdvance(text())), fm.height());
        p.pixmap = QPixmap(p.size * dpr);
        // Set before the painter starts, so that the drawing below works in logical coordinates.
        p.pixmap.setDevicePixelRatio(dpr);
        p.pixmap.fill(Qt::transparent);
        QPainter painter(&p.pixmap);
        painter.setFont(font());
        painter.setPen(colour);
        painter.drawText(QRect(QPoint(0, 0), p.size), Qt::AlignLeft | Qt::AlignVCenter, text());
        // Ended before the copy into the hash, so that the pixmap is not shared while still being
        // painted on.
        painter.end();
        return *pictures.insert(key, p);
    }
};

} // namespace

QLabel *glyphLabel(const QString &glyph, const char *name, QWidget *parent)
{
    auto *l = new GlyphLabel(glyph, parent);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Plain text is set because QLabel otherwise guesses the format, and a title containing tags would
// be shown as markup. A caller with real markup switches the format afterwards, as the card does
// for rich notes.
QLabel *textLabel(const QString &text, const char *name, QWidget *parent, bool wrap)
{
    auto *l = wrap ? new WrappedText(text, parent) : new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    return l;
}

QLabel *linkLabel(const QString &text, const QString &url, const QString &title, QWidget *parent)
{
    auto *l = new WrappedText(QString(), parent);
    l->setTextFormat(Qt::RichText);
    // All three values go in with one arg call, so a "%20" inside the address is not taken for a
    // placeholder. Escaping keeps quotes and angle brackets in the address or text from breaking
    // the tag.
    l->setText(QStringLiteral("<a href=\"%1\" style=\"color:%3; text-decoration:none; font-weight:600;\">%2</a>")
                   .arg(url.toHtmlEscaped(), text.toHtmlEscaped(), card::tok("--accent-text")));
    l->setToolTip(title);
    l->setAccessibleName(text);
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label only emits linkActivated; whoever creates it must connect that signal, or a click
    // does nothing.
    l->setOpenExternalLinks(false);
    return l;
}

// A refused address is logged in redacted form and nothing opens.
void openStoredLink(const QString &url)
{
    if (!isOpenableLink(url)) {
        log::warn("BrambleEvidence", QStringLiteral("Not opening a stored link that is not a web address: %1").arg(log::redactedLink(url)));
        return;
    }
    store::openExternalLink(url.trimmed());
}

QString fileBadge(const QString &name)
{
    // Only the last suffix counts, in any case: "Scan.JPEG" gives IMG, while "data.tar.gz" and a
    // name without a suffix give FILE.
    const QString ext = QFileInfo(name).suffix().toLower();
    if (ext == QLatin1String("pdf"))
        return QStringLiteral("PDF");
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return QStringLiteral("DOC");
    if (ext == QLatin1String("ppt") || ext == QLatin1String("pptx"))
        return QStringLiteral("PPT");
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg") || ext == QLatin1String("png"))
        return QStringLiteral("IMG");
    return QStringLiteral("FILE");
}

QString shownFileName(const QString &fileName)
{
    // Strips a leading run of ten or more digits with its underscore: "1234567890_scan.pdf"
    // becomes "scan.pdf", but "2024_scan.pdf" stays whole. The folder part is removed first, as
    // the pattern matches only at the start.
    static const QRegularExpression stamp(QStringLiteral("^\\d{10,}_"));
    QString n = QFileInfo(fileName).fileName();
    return n.remove(stamp);
}

// Only actions.bibtex is tested and may be left unset; edit and remove are connected as they come,
// so the caller supplies both. The connections have the card as context and end with it.
QWidget *makeReferenceCard(const EvidenceReference &r, bool richNotes, ReferenceCardActions actions, QWidget *parent)
{
    auto *c = new QFrame(parent);
    c->setObjectName(QStringLiteral("referenceCard"));
    c->setAccessibleName(QStringLiteral("Reference: ") + (r.title.isEmpty() ? QStringLiteral("untitled") : r.title));
    auto *row = new QHBoxLayout(c);
    row->setContentsMargins(12, 10, 8, 10);
    auto *text = new QVBoxLayout;
    text->setSpacing(3);
    auto *chips = new QHBoxLayout;
    if (!r.level.isEmpty())
        chips->addWidget(makeBadge(r.level, evidenceLevelTone(r.level), c), 0, Qt::AlignVCenter);
    if (!r.year.isEmpty())
        chips->addWidget(textLabel(r.year, "evidenceMuted", c, false));
    chips->addStretch();
    text->addLayout(chips);
    // An address of nothing but spaces counts as none: the title is then plain text, and the open
    // button below is left out by the same test.
    if (!r.url.trimmed().isEmpty()) {
        auto *t = linkLabel(r.title, r.url, QStringLiteral("Open article"), c);
        QObject::connect(t, &QLabel::linkActivated, c, [](const QString &u) { openStoredLink(u); });
        text->addWidget(t);
    } else {
        text->addWidget(textLabel(r.title, "evidenceSubhead", c));
    }
    if (!r.authors.isEmpty())
        text->addWidget(textLabel(r.authors, "evidenceLine", c));
    if (!r.journal.isEmpty())
        text->addWidget(textLabel(r.journal, "referenceJournal", c));
    if (!r.notes.isEmpty()) {
        // textLabel sets plain text, so rich notes have to be switched to rich text after the
        // label is made.
        QLabel *notes = textLabel(richNotes ? widgets::labelHtml(r.notes) : r.notes, "referenceNotes", c);
        if (richNotes) {
            notes->setTextFormat(Qt::RichText);
            notes->setOpenExternalLinks(false);
            QObject::connect(notes, &QLabel::linkActivated, c, [](const QString &u) { openStoredLink(u); });
        }
        text->addWidget(notes);
    }
    // The stretch gives spare width to the text, while the buttons keep their own.
    row->addLayout(text, 1);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    // Goes into the buttons' accessible names so that a screen reader can tell the cards apart; 60
    // characters keep a long title from being read out in full at each button.
    const QString name = r.title.left(60);
    if (!r.url.trimmed().isEmpty()) {
        auto *open = card::smallButton(QStringLiteral("↗"), QStringLiteral("Open article"), c);
        open->setAccessibleName(QStringLiteral("Open article ") + name);
        // Copied for the lambda, since r may be gone by the time of the click.
        const QString u = r.url;
        QObject::connect(open, &QToolButton::clicked, c, [u] { openStoredLink(u); });
        buttons->addWidget(open);
    }
    if (actions.bibtex) {
        auto *bib = card::smallButton(QStringLiteral("BibTeX"), QStringLiteral("Export BibTeX"), c);
        bib->setAccessibleName(QStringLiteral("Export BibTeX ") + name);
        QObject::connect(bib, &QToolButton::clicked, c, actions.bibtex);
        buttons->addWidget(bib);
    }
    auto *edit = card::smallButton(QStringLiteral("Edit"), QStringLiteral("Edit"), c);
    edit->setAccessibleName(QStringLiteral("Edit ") + name);
    QObject::connect(edit, &QToolButton::clicked, c, actions.edit);
    auto *del = card::smallButton(QStringLiteral("×"), QStringLiteral("Delete"), c);
    del->setAccessibleName(QStringLiteral("Delete ") + name);
    QObject::connect(del, &QToolButton::clicked, c, actions.remove);
    buttons->addWidget(edit);
    buttons->addWidget(del);
    row->addLayout(buttons);
    // Keeps the buttons beside the first lines when long notes make the card tall.
    row->setAlignment(buttons, Qt::AlignTop);
    return c;
}

} // namespace bc::evidence
