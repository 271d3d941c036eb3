/*
 * Builds the templates page as one scrolling column of cards and runs the exports and imports that
 * its buttons start. Selectors bound at the end of the constructor feed it from the store: the two
 * choice boxes, the counts and the last import result are rebuilt from there. Work on files runs
 * in coroutines that reach the page through a QPointer, because the page can be destroyed while
 * they wait. The banner also carries the working state: showing Loading disables the work buttons
 * and any other banner releases them, so a template export or import has to replace its Loading
 * banner on every way out while the page exists.
 */
#include "formats/ui/templatesPage.h"

#include "core/error.h"
#include "formats/storePorts.h"
#include "formats/templateFiles.h"
#include "widgets/disabledFade.h"
#include "formats/ui/exportNotesModal.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/startup.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

namespace bc::formats {

namespace {

// Upper limit for the column of cards, in pixels; narrower windows shrink it, wider ones leave the
// rest as space on both sides.
constexpr int kPageWidth = 680;

// Ready-made markup, so it must be joined to text that has gone through esc() and shown in a label
// made with rich set; escaping it too would show the tags themselves.
const QString kBrcr = QStringLiteral("<code>.brcr</code>");

// Needed for each plain piece of a rich text label: an apostrophe, ampersand or angle bracket in
// the wording would otherwise be read as HTML.
QString esc(const QString &text) { return text.toHtmlEscaped(); }

// The text format is fixed by the caller rather than left to Qt's automatic detection, so plain
// wording that happens to look like markup is still shown as typed.
QLabel *textLabel(const QString &text, bool rich = false)
{
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    l->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    widgets::setThemedStyle(l, QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-sm}; }"));
    return l;
}

// The label doubles as the accessible name, which is what button() searches by, arrow included.
// The looks number is kept in a property so that changeEvent() can build the style again after a
// theme switch; a button made without it keeps the style it was given.
QPushButton *workButton(const QString &label, bool primary)
{
    auto *b = new QPushButton(label);
    b->setAccessibleName(label);
    b->setCursor(Qt::PointingHandCursor);
    const int looks = primary ? widgets::Primary : widgets::Ghost;
    b->setProperty("buttonLooks", looks);
    b->setStyleSheet(widgets::buttonStyle(looks));
    new widgets::DisabledFade(b);
    return b;
}

// A titled card of the page.
QFrame *sectionFrame(const QString &title, QVBoxLayout *&col, QHBoxLayout **headRow = nullptr)
{
    auto *frame = new QFrame;
    frame->setObjectName(QStringLiteral("templatesSection"));
    frame->setAttribute(Qt::WA_StyledBackground, true);
    frame->setAccessibleName(title);
    // The rule names the object because Qt style sheets also apply to child widgets and QLabel
    // derives from QFrame: a bare QFrame rule would draw the border and background around every
    // label in the card.
    widgets::setThemedStyle(frame, QStringLiteral("QFrame#templatesSection { background: {--bg-white}; border: 1px solid {--border};"
                                                  " border-radius: 10px; }"));
    // Handed back through the reference parameter, so the caller adds its rows below the heading.
    // The frame has no parent yet; it gets one when the caller puts it into the page's column.
    col = new QVBoxLayout(frame);
    col->setContentsMargins(18, 16, 18, 16);
    col->setSpacing(10);
    auto *head = new QHBoxLayout;
    auto *heading = new QLabel(title);
    heading->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(heading, QStringLiteral("QLabel { color: {--text-primary}; font-size: {--text-md}; font-weight: 700; }"));
    // The stretch makes the heading take the free width, which pushes anything the caller appends
    // to this row to the right edge.
    head->addWidget(heading, 1);
    col->addLayout(head);
    if (headRow)
        *headRow = head;
    return frame;
}

// A small printer, drawn in the button's text colour.
QIcon printerIcon(const QColor &color)
{
    // Drawn at 32 by 32 and shown by the print button at 16 by 16, so the strokes have twice the
    // needed resolution. The three shapes are the paper going in, the body, and the sheet coming
    // out over the body's lower edge.
    QPixmap pm(QSize(32, 32));
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(9, 4, 14, 8));
    p.drawRoundedRect(QRectF(4, 12, 24, 11), 2.5, 2.5);
    p.drawRect(QRectF(9, 19, 14, 9));
    // Painting has to be finished before the pixmap is handed to the icon.
    p.end();
    return QIcon(pm);
}

QString fileCount(int n) { return QStringLiteral("%1 file(s)").arg(n); }

} // namespace

// Builds every card first and binds the store last. The order matters in two places: the cards are
// attached to the page as they are made, which lets button() find the print button halfway
// through, and the selector callbacks touch widgets from several cards, so none may run before
// these exist.
TemplatesTransferModal::TemplatesTransferModal(const shell::ScreenContext &context, TemplatesPageHooks hooks, QWidget *parent)
    : QWidget(parent), context_(context), hooks_(std::move(hooks))
{
    setObjectName(QStringLiteral("templatesPage"));
    setAccessibleName(QStringLiteral("Templates"));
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
    col->setSpacing(16);
    centre->addStretch(1);
    // The page has by far the largest share of the stretch, so it grows first until its maximum
    // width stops it; the two spacers then split the rest. With 952 pixels to share out, the page
    // takes 680 and each side gets 136.
    centre->addWidget(page, 100);
    centre->addStretch(1);
    scroll->setWidget(holder);
    // From here on, whatever is added to the column becomes a descendant of this widget, which
    // findChildren() in button(), texts() and changeEvent() depends on.
    outer->addWidget(scroll);

    // 1. Introduction.
    col->addWidget(textLabel(QStringLiteral(
        "Export procedure templates to share across devices or create backups. Templates include everything on a procedure — "
        "overview, indications, positioning, surgical steps, case cart, implants, pearls, post-op plan, evidence, video links, "
        "and embedded images and documents. Video files themselves are left out to keep the file a practical size.")));

    // 2. Status banner.
    banner_ = new QFrame;
    // The banner's style rules select by this name, so renaming it here without changing the
    // sheets in showBanner() would lose the border and background.
    banner_->setObjectName(QStringLiteral("templatesBanner"));
    banner_->setAttribute(Qt::WA_StyledBackground, true);
    banner_->setAccessibleName(QStringLiteral("Status"));
    auto *bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(14, 10, 14, 10);
    bannerRow->setSpacing(8);
    bannerIcon_ = new QLabel;
    bannerLabel_ = new QLabel;
    bannerLabel_->setWordWrap(true);
    bannerLabel_->setTextFormat(Qt::PlainText);
    bannerRow->addWidget(bannerIcon_, 0, Qt::AlignTop);
    bannerRow->addWidget(bannerLabel_, 1);
    banner_->hide();
    col->addWidget(banner_);

    // 3. The researched-catalogue panel.
    if (hooks_.catalogPanel) {
        // The whole panel is kept, not just its widget, because setBusy() passes the working state
        // on through its callback. The widget and the callback are each tested on their own, so a
        // panel may come without either.
        panel_ = hooks_.catalogPanel(context_);
        if (panel_.widget)
            col->addWidget(panel_.widget);
    }

    // 4. Export All Templates.
    {
        QVBoxLayout *s = nullptr;
        QHBoxLayout *head = nullptr;
        col->addWidget(sectionFrame(QStringLiteral("Export All Templates"), s, &head));
        countBadge_ = new QLabel;
        countBadge_->setObjectName(QStringLiteral("templatesCount"));
        widgets::setThemedStyle(countBadge_, QStringLiteral("QLabel { background: {--neutral-chip-bg}; color: {--text-secondary};"
                                                            " border-radius: 9px; padding: 2px 9px; font-size: {--text-xs};"
                                                            " font-weight: 600; }"));
        head->addWidget(countBadge_, 0, Qt::AlignVCenter);
        s->addWidget(textLabel(esc(QStringLiteral("Export every procedure (with all surgeons' data and embedded images) as a single ")) +
                                   kBrcr +
                                   esc(QStringLiteral(" file, and import it back on another device. Use this for full backups or "
                                                      "migrating to a new device.")),
                               true));
        s->addWidget(textLabel(QStringLiteral(
            "Import also accepts the procedure catalog from the website's Procedure Library page — that file lists names and "
            "subspecialties only, so it comes in as empty procedures for you to fill in.")));
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *exportAllButton = workButton(QStringLiteral("↓ Export All Templates"), true);
        auto *importButton = workButton(QStringLiteral("↑ Import Templates or Catalog"), false);
        connect(exportAllButton, &QPushButton::clicked, this, [this] { exportAll(); });
        connect(importButton, &QPushButton::clicked, this, [this] { importFiles(); });
        row->addWidget(exportAllButton);
        row->addWidget(importButton);
        row->addStretch(1);
        s->addLayout(row);
        // setBusy() switches this list as a whole. Only buttons that depend on nothing but the
        // working state belong here; the single-procedure and notes buttons have further
        // conditions and are handled in refreshCounts().
        workButtons_ << exportAllButton << importButton;
        // An empty layout that holds the place below the buttons. rebuildResult() puts its box
        // here, so the result can come and go without moving the order of the other rows.
        resultSlot_ = new QVBoxLayout;
        resultSlot_->setContentsMargins(0, 0, 0, 0);
        s->addLayout(resultSlot_);
    }

    // 5. Export One Procedure.
    {
        QVBoxLayout *s = nullptr;
        col->addWidget(sectionFrame(QStringLiteral("Export One Procedure"), s));
        s->addWidget(textLabel(esc(QStringLiteral("Export a single procedure for one surgeon as a ")) + kBrcr +
                                   esc(QStringLiteral(" file, embedded images included. Use this to hand one case off to a colleague "
                                                      "rather than sharing your whole library.")),
                               true));
        auto *fields = new QHBoxLayout;
        fields->setSpacing(12);
        // Takes the box by reference because it creates the combo box and stores it in the page's
        // member, which rebuildSelects() and exportOne() read later.
        auto field = [&](const QString &name, QComboBox *&box) {
            auto *c = new QVBoxLayout;
            c->setSpacing(4);
            auto *label = new QLabel(name);
            widgets::setThemedStyle(label, QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-xs}; font-weight: 600; }"));
            box = new QComboBox;
            box->setAccessibleName(name);
            box->setMinimumContentsLength(18);
            // Together with the minimum of 18 characters this sizes the box by a fixed length
            // instead of its longest entry, so a long procedure name can't push the column wider.
            box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            label->setBuddy(box);
            c->addWidget(label);
            c->addWidget(box);
            fields->addLayout(c, 1);
        };
        field(QStringLiteral("Surgeon"), surgeon_);
        field(QStringLiteral("Procedure"), procedure_);
        s->addLayout(fields);
        exportOne_ = workButton(QStringLiteral("↓ Export This Procedure"), true);
        connect(exportOne_, &QPushButton::clicked, this, [this] { exportOne(); });
        auto *row = new QHBoxLayout;
        row->addWidget(exportOne_);
        row->addStretch(1);
        s->addLayout(row);
        // A change of surgeon also rebuilds the procedure list, because the " *" marks there
        // depend on who is chosen. rebuildSelects() blocks the signals of both boxes while it
        // works, so this handler isn't entered again, and refreshCounts() has to be called
        // explicitly afterwards.
        connect(surgeon_, &QComboBox::currentIndexChanged, this, [this] {
            rebuildSelects();
            refreshCounts();
        });
        connect(procedure_, &QComboBox::currentIndexChanged, this, [this] { refreshCounts(); });
    }

    // 6.–9. The file dialogs other parts register; a section whose dialogs are all absent is left out.
    auto dialogSection = [&](const QString &title, const QString &text, bool rich,
                             const QList<std::tuple<QString, const char *, bool>> &buttons) {
        // Collects just the buttons whose dialog is registered, before any widget is made, so an
        // empty card never appears. If only one dialog of a pair is registered, the card is shown
        // with that one button.
        QList<std::pair<QString, QString>> offered;
        for (const auto &[label, id, primary] : buttons)
            if (context_.screens && context_.screens->hasDialog(QString::fromLatin1(id)))
                offered << std::pair(label, QString::fromLatin1(id));
        if (offered.isEmpty())
            return;
        QVBoxLayout *s = nullptr;
        col->addWidget(sectionFrame(title, s));
        if (!text.isEmpty())
            s->addWidget(textLabel(text, rich));
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        bool first = true;
        for (const auto &[label, id] : offered) {
            // The first button actually offered gets the primary look. In a section where only the
            // import dialog is registered, the import button is therefore the primary one.
            auto *b = workButton(label, first);
            first = false;
            // The id is copied into the handler, since the loop's own variable is gone by the time
            // of a click. The registry and the working state are checked again at that moment.
            connect(b, &QPushButton::clicked, this, [this, id = id] {
                if (context_.screens && !busy())
                    context_.screens->openDialog(id, context_, {});
            });
            row->addWidget(b);
            workButtons_ << b;
        }
        row->addStretch(1);
        s->addLayout(row);
    };
    dialogSection(QStringLiteral("Surgeon Profiles"),
                  QStringLiteral("Export or import surgeon names, roles and headshots as a JSON file. Procedure step data is not included."),
                  false,
                  {{QStringLiteral("↓ Export Surgeon Profiles"), shell::dialogIds::surgeonProfilesExport, true},
                   {QStringLiteral("↑ Import Surgeon Profiles"), shell::dialogIds::surgeonProfilesImport, false}});
    dialogSection(QStringLiteral("Procedure Template (JSON)"),
                  esc(QStringLiteral("Export or import ONE surgeon's version of a procedure — steps, preferences, instruments, implants, "
                                     "and every image and document attached to it. Hand the file to a colleague and they import it "
                                     "as-is; nothing has to be sent or re-attached separately. Use the ")) +
                      kBrcr + esc(QStringLiteral(" export above to move a whole library instead.")),
                  true,
                  {{QStringLiteral("↓ Export Template JSON"), shell::dialogIds::procedureTemplateExport, true},
                   {QStringLiteral("↑ Import Template JSON"), shell::dialogIds::procedureTemplateImport, false}});
    dialogSection(QStringLiteral("Export as Word Document"), QString(), false,
                  {{QStringLiteral("↓ Export Word Document"), shell::dialogIds::cardExport, true}});
    dialogSection(QStringLiteral("Print OR Checklist"),
                  QStringLiteral("Generate a single-page, high-contrast checklist — Setup, Steps, and Implants — ready to print for "
                                 "the sterile field."),
                  false, {{QStringLiteral(" Print OR Checklist"), shell::dialogIds::print, true}});
    // Looks the button up by its label, leading space included, and gets null when the print
    // dialog isn't registered. The accessible name is then replaced by one without the space, so a
    // later lookup has to use that name.
    if (QPushButton *print = button(QStringLiteral(" Print OR Checklist"))) {
        print->setAccessibleName(QStringLiteral("Print OR Checklist"));
        // The print button is the first in its card and so has the primary look, whose text uses
        // the inverse colour; the icon is drawn to match.
        print->setIcon(printerIcon(QColor(widgets::themeToken("--text-inverse"))));
        print->setIconSize(QSize(16, 16));
    }

    // 10. Export Notes.
    if (hooks_.exportNotes) {
        QVBoxLayout *s = nullptr;
        col->addWidget(sectionFrame(QStringLiteral("Export Notes"), s));
        s->addWidget(textLabel(QStringLiteral("Export your notes as a Word document (.docx). Choose entire sections or specific pages.")));
        // Made only when the notes hook is set, so refreshCounts() tests this pointer before it
        // touches the button or the hint. It stays out of workButtons_ because it also needs at
        // least one note section.
        notesButton_ = workButton(QStringLiteral("↓ Export Notes (.docx)"), true);
        connect(notesButton_, &QPushButton::clicked, this, [this] { openNotesChooser(); });
        auto *row = new QHBoxLayout;
        row->addWidget(notesButton_);
        row->addStretch(1);
        s->addLayout(row);
        notesHint_ = textLabel(QStringLiteral("No note sections yet — create some in the Notes view first."));
        s->addWidget(notesHint_);
    }

    // 11. About the Template Format.
    {
        auto *about = new QFrame;
        about->setObjectName(QStringLiteral("templatesAbout"));
        about->setAttribute(Qt::WA_StyledBackground, true);
        about->setAccessibleName(QStringLiteral("About the Template Format"));
        widgets::setThemedStyle(about, QStringLiteral("QFrame#templatesAbout { background: transparent; border: 1px dashed {--border};"
                                                      " border-radius: 10px; }"));
        auto *a = new QVBoxLayout(about);
        a->setContentsMargins(18, 14, 18, 14);
        a->setSpacing(6);
        auto *heading = new QLabel(QStringLiteral("About the Template Format"));
        widgets::setThemedStyle(heading, QStringLiteral("QLabel { color: {--text-primary}; font-weight: 700; font-size: {--text-sm}; }"));
        a->addWidget(heading);
        a->addWidget(textLabel(
            esc(QStringLiteral("Templates are ")) + kBrcr +
                esc(QStringLiteral(
                    " JSON files that contain all procedure data: indications, contraindications, surgical steps, case cart, implants, "
                    "pearls & pitfalls, post-op protocols, positioning, evidence, video links, surgeon-specific preferences, and "
                    "embedded images and documents (base64-encoded). Video files are the one exclusion — a single clip can be larger "
                    "than everything else combined — but the links to them travel with the template. They are fully portable "
                    "across any device running Bramblecrest.")),
            true));
        col->addWidget(about);
    }
    // Takes up the spare height in a tall window, which keeps the cards together at the top
    // instead of spread apart.
    col->addStretch(1);

    store::Store &store = context_.services.store;
    // Filled templates are watched along with procedures and surgeons because they decide which
    // procedures are marked. The boxes are rebuilt before the counts are refreshed, since the
    // export button depends on what is still selected afterwards.
    store::bindSelector(
        this, store, [](const store::StoreState &s) { return std::tuple(s.procedures, s.surgeons, s.filledTemplates); },
        [this](const auto &) {
            rebuildSelects();
            refreshCounts();
        });
    // Notes affect only the notes button and its hint, so the choice boxes are left alone here.
    store::bindSelector(
        this, store, [](const store::StoreState &s) { return std::tuple(s.noteSections, s.notePages); },
        [this](const auto &) { refreshCounts(); });
    // Covers both directions: a new result makes the box appear, and clearing the stored one, as
    // Dismiss does, makes it go away.
    store::bindSelector(
        this, store, [](const store::StoreState &s) { return s.templateImportResult; }, [this](const auto &) { rebuildResult(); });
}

// Ends what would otherwise go on after the page: the banner's pending timer, and the notes
// chooser, which was opened over the window and not inside this page. Running exports and imports
// aren't stopped; they notice the missing page through their QPointer.
TemplatesTransferModal::~TemplatesTransferModal()
{
    if (bannerTimer_)
        bc::clock().cancel(bannerTimer_);
    if (notes_)
        notes_->close();
}

ExportNotesModal *TemplatesTransferModal::notesChooser() const { return notes_; }

// Builds each style again from the looks number stored by workButton(). Buttons without that
// property, such as Dismiss in the import result, are skipped; without the validity test they
// would be given the style for number 0.
void TemplatesTransferModal::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The buttons' looks follow a theme switch.
    if (event->type() == QEvent::PaletteChange)
        for (QPushButton *b : findChildren<QPushButton *>())
            if (const QVariant looks = b->property("buttonLooks"); looks.isValid())
                b->setStyleSheet(widgets::buttonStyle(looks.toInt()));
}

QString TemplatesTransferModal::bannerText() const { return bannerType_ == Banner::None ? QString() : bannerLabel_->text(); }

// Searches at any depth, so buttons inside the catalogue panel and the import result are found as
// well. The name must match exactly, for example "↓ Export All Templates" with its arrow. Returns
// the first match, or null.
QPushButton *TemplatesTransferModal::button(const QString &name) const
{
    for (QPushButton *b : findChildren<QPushButton *>())
        if (b->accessibleName() == name)
            return b;
    return nullptr;
}

// Visibility is judged relative to the page, so the result is the same whether or not the page
// itself is on screen, while a hidden banner or hint is left out. Rich labels are reduced to their
// plain text: the file ending reads ".brcr" without its tags.
QStringList TemplatesTransferModal::texts() const
{
    QStringList out;
    for (QLabel *l : findChildren<QLabel *>())
        if (!l->text().isEmpty() && l->isVisibleTo(this))
            out << (l->textFormat() == Qt::RichText ? QTextDocumentFragment::fromHtml(l->text()).toPlainText() : l->text());
    return out;
}

// Asks the hook afresh for each piece of work and falls back to default-constructed ports when
// there is none. The coroutines call it before they wait, while the page is known to exist.
TemplatePorts TemplatesTransferModal::ports() const
{
    if (hooks_.templatePorts)
        return hooks_.templatePorts();
    return TemplatePorts{};
}

// The one place where the banner changes, and with it the working state. Loading stays until
// another call replaces it; Success and Error remove themselves after their own delays.
void TemplatesTransferModal::showBanner(Banner type, const QString &message)
{
    // A timer left over from an earlier banner has to go first. Otherwise a success message
    // followed at once by a new export would have its timer hide the Loading banner and enable the
    // buttons in the middle of the work. Zero stands for no timer.
    if (bannerTimer_) {
        bc::clock().cancel(bannerTimer_);
        bannerTimer_ = 0;
    }
    bannerType_ = type;
    banner_->setVisible(type != Banner::None);
    bannerLabel_->setText(type == Banner::None ? QString() : message);
    switch (type) {
    case Banner::None:
        break;
    case Banner::Loading:
        bannerIcon_->setText(QStringLiteral("⏳"));
        // One sheet on the frame colours everything: the named rule draws the box, and the QLabel
        // rule reaches both the icon and the message inside it.
        widgets::setThemedStyle(banner_, QStringLiteral("QFrame#templatesBanner { background: {--info-bg}; border: 1px solid {--info-border};"
                                                        " border-radius: 8px; } QLabel { color: {--info-text}; }"));
        break;
    case Banner::Success:
        bannerIcon_->setText(QStringLiteral("✓"));
        widgets::setThemedStyle(banner_, QStringLiteral("QFrame#templatesBanner { background: {--success-bg}; border: 1px solid"
                                                        " {--success-border}; border-radius: 8px; } QLabel { color: {--success-text}; }"));
        break;
    case Banner::Error:
        bannerIcon_->setText(QStringLiteral("✗"));
        widgets::setThemedStyle(banner_, QStringLiteral("QFrame#templatesBanner { background: {--danger-bg}; border: 1px solid"
                                                        " {--danger-border}; border-radius: 8px; } QLabel { color: {--danger-text}; }"));
        break;
    }
    // The accessible name stays "Status" throughout, so the current message is passed to assistive
    // tools as the description.
    banner_->setAccessibleDescription(bannerLabel_->text());
    if (type == Banner::Success || type == Banner::Error) {
        QPointer<TemplatesTransferModal> self(this);
        bannerTimer_ = bc::clock().after(type == Banner::Success ? kSuccessMs : kErrorMs, [self] {
            if (!self)
                return;
            // This timer has already fired, so its number is cleared before showBanner() runs
            // again; otherwise that call would try to cancel it.
            self->bannerTimer_ = 0;
            self->showBanner(Banner::None, {});
        });
    }
    // Done for every type, which is why an error, a success or an empty banner is enough to make
    // the page usable again.
    setBusy(type == Banner::Loading);
}

// Called from showBanner() only. The plain work buttons and the catalogue panel follow the flag
// directly, while refreshCounts() settles the buttons that also need a selection or a note
// section.
void TemplatesTransferModal::setBusy(bool busy)
{
    for (QPushButton *b : workButtons_)
        b->setEnabled(!busy);
    if (panel_.setBusy)
        panel_.setBusy(busy);
    refreshCounts();
}

// Refills both boxes from the current snapshot and restores the selection by id, not by position,
// because entries may have been added, removed or reordered. Callers follow it with
// refreshCounts(), since the blocked signals won't report a selection that was lost.
void TemplatesTransferModal::rebuildSelects()
{
    const auto held = context_.services.snapshot();
    // Read before the boxes are cleared, as clearing discards the selection.
    const QString surgeonId = surgeon_->currentData().toString();
    const QString procedureId = procedure_->currentData().toString();
    {
        // Clearing and filling change the current index. Unblocked, each change would call the
        // handler that runs this method, and it would enter itself again and again.
        const QSignalBlocker quiet(surgeon_);
        surgeon_->clear();
        surgeon_->addItem(QStringLiteral("— Select surgeon —"), QString());
        for (const auto &s : *held->surgeons)
            surgeon_->addItem(s->name, s->id);
        // findData() gives -1 for an id that is no longer in the list, and the maximum turns that
        // into 0, the placeholder. A surgeon now at index 3 gives 3; a deleted one falls back to
        // "— Select surgeon —".
        surgeon_->setCurrentIndex(std::max(0, surgeon_->findData(surgeonId)));
    }
    // Read again instead of reusing the remembered id: if that surgeon has gone, this is empty and
    // no procedure is marked.
    const QString chosenSurgeon = surgeon_->currentData().toString();
    const QSet<QString> none;
    {
        const QSignalBlocker quiet(procedure_);
        procedure_->clear();
        procedure_->addItem(QStringLiteral("— Select procedure —"), QString());
        for (const auto &p : *held->procedures) {
            // A procedure counts as filled when the chosen surgeon is among those recorded for it.
            // With no surgeon chosen, or no such data in the store, nothing is marked. The mark
            // goes into the visible text only; the entry's data remains the bare id.
            const bool filled = !chosenSurgeon.isEmpty() && held->filledTemplates &&
                                held->filledTemplates->bySurgeon.value(p->id).contains(chosenSurgeon);
            procedure_->addItem(filled ? p->name + QStringLiteral(" *") : p->name, p->id);
        }
        procedure_->setCurrentIndex(std::max(0, procedure_->findData(procedureId)));
    }
}

// Brings the badge and the two conditional buttons up to date with the store, the selection and
// the working state. It only reads these, so it can be called at any time after the widgets exist.
void TemplatesTransferModal::refreshCounts()
{
    const auto held = context_.services.snapshot();
    const int n = int(held->procedures->size());
    countBadge_->setText(QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("procedure") : QStringLiteral("procedures")));
    // The placeholder entries carry an empty id, so this also keeps the button disabled until both
    // boxes have a real choice.
    exportOne_->setEnabled(!busy() && !surgeon_->currentData().toString().isEmpty() && !procedure_->currentData().toString().isEmpty());
    if (notesButton_) {
        const bool hasSections = !held->noteSections->empty();
        notesButton_->setEnabled(!busy() && hasSections);
        notesHint_->setVisible(!hasSections);
    }
}

// Replaces the result box with one made from the store's current result, or leaves the place empty
// when there is none.
void TemplatesTransferModal::rebuildResult()
{
    if (resultBox_) {
        // The call can come from the Dismiss button inside this very box, so deleting at once
        // would destroy the button while its click is still being handled. Hiding makes the box
        // disappear immediately, and the deletion waits for the event loop.
        resultBox_->hide();
        resultBox_->deleteLater();
        resultBox_ = nullptr;
    }
    const auto result = context_.services.state().templateImportResult;
    if (!result)
        return;
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("importResult"));
    box->setAttribute(Qt::WA_StyledBackground, true);
    // A single error is enough to give the whole box its problem look, even if other procedures
    // came in. One error reads "Import finished with 1 problem", two read "2 problems".
    const bool problems = !result->errors.isEmpty();
    const int nErrors = int(result->errors.size());
    const QString heading = problems ? QStringLiteral("Import finished with %1 %2").arg(nErrors).arg(nErrors == 1 ? QStringLiteral("problem")
                                                                                                              : QStringLiteral("problems"))
                                     : QStringLiteral("Import complete");
    box->setAccessibleName(heading);
    widgets::setThemedStyle(box, problems ? QStringLiteral("QFrame#importResult { background: {--danger-bg}; border: 1px solid {--danger-border};"
                                                           " border-radius: 8px; }")
                                          : QStringLiteral("QFrame#importResult { background: {--success-bg}; border: 1px solid"
                                                           " {--success-border}; border-radius: 8px; }"));
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(14, 10, 10, 12);
    col->setSpacing(4);
    auto *head = new QHBoxLayout;
    auto *title = new QLabel(heading);
    title->setObjectName(QStringLiteral("importResultHeading"));
    widgets::setThemedStyle(title, problems ? QStringLiteral("QLabel { color: {--danger-text}; font-weight: 700; }")
                                            : QStringLiteral("QLabel { color: {--success-text}; font-weight: 700; }"));
    auto *dismiss = new QPushButton(QStringLiteral("✕"));
    dismiss->setAccessibleName(QStringLiteral("Dismiss"));
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    dismiss->setCursor(Qt::PointingHandCursor);
    dismiss->setFixedSize(24, 24);
    widgets::setThemedStyle(dismiss, QStringLiteral("QPushButton { border: none; background: transparent; color: {--text-muted}; padding: 0; }"
                                                    "QPushButton:hover { color: {--text-primary}; }"));
    // Clears the stored result rather than the box. The selector on that result then removes the
    // box, and it doesn't come back when the page is next opened.
    connect(dismiss, &QPushButton::clicked, this, [this] { context_.services.nav.setTemplateImportResult(nullptr); });
    head->addWidget(title, 1);
    head->addWidget(dismiss, 0, Qt::AlignTop);
    col->addLayout(head);
    auto row = [&](const QString &label, int value) {
        auto *line = new QHBoxLayout;
        auto *l = new QLabel(label);
        auto *v = new QLabel(QString::number(value));
        for (QLabel *x : {l, v})
            widgets::setThemedStyle(x, QStringLiteral("QLabel { color: {--text-primary}; font-size: {--text-sm}; }"));
        v->setObjectName(QStringLiteral("importResultValue"));
        line->addWidget(l, 1);
        line->addWidget(v);
        col->addLayout(line);
    };
    // Both counts appear even when they are zero, so an import that changed nothing says so; the
    // annotations line is left out at zero.
    row(QStringLiteral("New procedures added"), result->imported);
    row(QStringLiteral("Existing procedures updated"), result->updated);
    if (result->annotations > 0)
        row(QStringLiteral("Annotations restored"), result->annotations);
    if (problems) {
        auto *skipped = new QLabel(QStringLiteral("Skipped (%1)").arg(nErrors));
        widgets::setThemedStyle(skipped, QStringLiteral("QLabel { color: {--danger-text}; font-size: {--text-sm}; font-weight: 600; }"));
        col->addWidget(skipped);
        for (const QString &e : result->errors) {
            auto *l = new QLabel(QStringLiteral("• ") + e);
            l->setObjectName(QStringLiteral("importResultError"));
            l->setWordWrap(true);
            // Keeps an error text that contains angle brackets from being taken for markup.
            l->setTextFormat(Qt::PlainText);
            widgets::setThemedStyle(l, QStringLiteral("QLabel { color: {--danger-text}; font-size: {--text-xs}; }"));
            col->addWidget(l);
        }
    }
    resultBox_ = box;
    resultSlot_->addWidget(box);
    box->show();
}

void TemplatesTransferModal::exportAll()
{
    if (busy())
        return;
    // QCoro tasks start running when they are called and go on when the returned task is dropped,
    // so nothing has to be kept here.
    runExportAll(QPointer<TemplatesTransferModal>(this));
}

// The button is disabled until both boxes have a choice, yet the method checks for itself, so a
// direct call without a selection ends in a message. The boxes hold ids only, and the records are
// looked up in the current snapshot.
void TemplatesTransferModal::exportOne()
{
    if (busy())
        return;
    const QString surgeonId = surgeon_->currentData().toString();
    const QString procedureId = procedure_->currentData().toString();
    if (surgeonId.isEmpty() || procedureId.isEmpty()) {
        showBanner(Banner::Error, QStringLiteral("Please select both a procedure and a surgeon before exporting."));
        return;
    }
    const auto held = context_.services.snapshot();
    // Holds a copy of the record, so the export works on the data as it was at the click, whatever
    // happens in the store meanwhile.
    std::optional<db::Procedure> procedure;
    std::optional<db::Surgeon> surgeon;
    for (const auto &p : *held->procedures)
        if (p->id == procedureId)
            procedure = *p;
    for (const auto &s : *held->surgeons)
        if (s->id == surgeonId)
            surgeon = *s;
    if (!procedure || !surgeon) {
        showBanner(Banner::Error, QStringLiteral("Procedure or surgeon not found."));
        return;
    }
    runExportOne(QPointer<TemplatesTransferModal>(this), *procedure, *surgeon);
}

void TemplatesTransferModal::importFiles()
{
    if (busy())
        return;
    runImport(QPointer<TemplatesTransferModal>(this));
}

// Opens at most one chooser at a time and does nothing without note sections. The chooser gets
// copies of the sections and pages, so later changes in the store don't reach an open one.
void TemplatesTransferModal::openNotesChooser()
{
    const auto held = context_.services.snapshot();
    if (busy() || held->noteSections->empty() || notes_)
        return;
    QList<db::NoteSection> sections;
    for (const auto &s : *held->noteSections)
        sections << *s;
    QList<db::NotePage> pages;
    for (const auto &p : *held->notePages)
        pages << *p;
    // Opened over the top-level window of the context, or over the page's own when the context
    // names none.
    QWidget *window = context_.window ? context_.window->window() : this->window();
    QPointer<TemplatesTransferModal> self(this);
    notes_ = new ExportNotesModal(window, sections, pages,
                                  [self](QList<db::NoteSection> s, QList<db::NotePage> p, std::function<void()> done) {
                                      // With the page gone there is nobody left to run the export,
                                      // so the chooser is told at once that it is finished instead
                                      // of being left waiting.
                                      if (!self) {
                                          done();
                                          return;
                                      }
                                      runNotesExport(self, std::move(s), std::move(p), std::move(done));
                                  });
}

// Uses self freely up to the first wait, as the caller has just made it from a living page. After
// each wait it has to be tested before any use. The procedures, specialties and names are copied
// beforehand, so the build doesn't depend on the page.
QCoro::Task<void> TemplatesTransferModal::runExportAll(QPointer<TemplatesTransferModal> self)
{
    const auto held = self->context_.services.snapshot();
    if (held->procedures->empty()) {
        self->showBanner(Banner::Error, QStringLiteral("No procedures to export."));
        co_return;
    }
    const int n = int(held->procedures->size());
    self->showBanner(Banner::Loading, QStringLiteral("Building %1 template(s)…").arg(n));
    QList<db::Procedure> procedures;
    for (const auto &p : *held->procedures)
        procedures << *p;
    QList<db::Subspecialty> specialties;
    for (const auto &s : *held->subspecialties)
        specialties << *s;
    QHash<QString, QString> names;
    for (const auto &s : *held->surgeons)
        names.insert(s->id, s->name);
    // Taken once, so that the bundle and the suggested file name carry the same moment.
    const qint64 now = bc::clock().nowMs();
    try {
        QCoro::Task<TemplateBundle> building = buildAllTemplates(procedures, specialties, names, now, self->ports());
        TemplateBundle bundle = co_await building;
        if (!self)
            co_return;
        // Worked out now because the bundle is moved into the save on the next line.
        const QString note = skippedVideosNote(bundle.procedures);
        QCoro::Task<bool> saving = saveTemplateFileOffThread(std::move(bundle), allTemplatesFileName(now));
        const bool written = co_await saving;
        if (!self)
            co_return;
        // False without an exception means that no file was written and nothing went wrong; the
        // banner is cleared without a message, which also enables the buttons again.
        if (!written)
            self->showBanner(Banner::None, {});
        else
            self->showBanner(Banner::Success, QStringLiteral("Exported %1 template(s) successfully.").arg(n) + note);
    } catch (const std::exception &e) {
        // A failure is shown on the page if it still exists and goes to the log otherwise, so it
        // isn't lost either way.
        if (self)
            self->showBanner(Banner::Error, QStringLiteral("Export failed: ") + errorText(e));
        else
            bc::logCaught(QStringLiteral("Templates: export of every template failed"));
    }
}

// The procedure and surgeon are taken by value, so they live in the coroutine itself and not in
// the caller's locals, which are gone after the first wait.
QCoro::Task<void> TemplatesTransferModal::runExportOne(QPointer<TemplatesTransferModal> self, db::Procedure procedure, db::Surgeon surgeon)
{
    self->showBanner(Banner::Loading, QStringLiteral("Building template for %1 · %2…").arg(procedure.name, surgeon.name));
    QList<db::Subspecialty> specialties;
    for (const auto &s : *self->context_.services.snapshot()->subspecialties)
        specialties << *s;
    const qint64 now = bc::clock().nowMs();
    // Both names reach the suggested file name with every character outside a-z, A-Z and 0-9 as "_".
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9]"));
    // Each unsuitable character gives its own underscore, so runs aren't merged: "Total Knee (L)"
    // becomes "Total_Knee__L_". The replacement works on a temporary copy, because the template
    // and the messages need the real name.
    const QString fileName = cardTemplateFileName(QString(procedure.name).replace(unsafe, QStringLiteral("_")),
                                                  QString(surgeon.name).replace(unsafe, QStringLiteral("_")));
    // Kept for the success message, as both records are moved into the build below.
    const QString procName = procedure.name;
    const QString surgeonName = surgeon.name;
    try {
        QCoro::Task<TemplateBundle> building = buildOneTemplate(std::move(procedure), specialties, std::move(surgeon), now, self->ports());
        TemplateBundle bundle = co_await building;
        if (!self)
            co_return;
        const QString note = skippedVideosNote(bundle.procedures);
        QCoro::Task<bool> saving = saveTemplateFileOffThread(std::move(bundle), fileName);
        const bool written = co_await saving;
        if (!self)
            co_return;
        if (!written)
            self->showBanner(Banner::None, {});
        else
            self->showBanner(Banner::Success, QStringLiteral("\"%1\" (%2) exported successfully.").arg(procName, surgeonName) + note);
    } catch (const std::exception &e) {
        if (self)
            self->showBanner(Banner::Error, QStringLiteral("Export failed: ") + errorText(e));
        else
            bc::logCaught(QStringLiteral("Templates: export of one template failed"));
    }
}

// Picks the files, imports them and reloads the app's data. What is needed after the import is
// fetched at the start, so that the result can be stored and the reload can run even if the page
// has been closed by then.
QCoro::Task<void> TemplatesTransferModal::runImport(QPointer<TemplatesTransferModal> self)
{
    store::StoreServices &services = self->context_.services;
    std::function<void()> reload = self->hooks_.reload;
    if (!reload) {
        store::AppLifecycle *lifecycle = self->context_.lifecycle;
        // Captures the lifecycle pointer and not the page, so it can still be called after the
        // page is gone.
        reload = [lifecycle] {
            if (lifecycle)
                lifecycle->initApp();
        };
    }
    // Shown before the picker opens, so the work buttons are already disabled while the user is
    // choosing.
    self->showBanner(Banner::Loading, QStringLiteral("Opening file picker…"));
    QStringList paths;
    try {
        paths = openTemplateFiles();
    } catch (const std::exception &e) {
        if (self)
            self->showBanner(Banner::Error, QStringLiteral("Import failed: ") + errorText(e));
        co_return;
    }
    // The picker isn't awaited, but the page may still have gone while it was open, so it is
    // tested here too.
    if (!self)
        co_return;
    if (paths.isEmpty()) {
        self->showBanner(Banner::None, {});
        co_return;
    }
    // The previous result is dropped only once files have been chosen; cancelling the picker
    // leaves it on the page.
    services.nav.setTemplateImportResult(nullptr);
    self->showBanner(Banner::Loading, QStringLiteral("Importing %1…").arg(fileCount(int(paths.size()))));
    try {
        QCoro::Task<ImportResult> importing = importTransferFiles(paths, ImportOptions{}, self->ports(), self->hooks_.importCopy);
        const ImportResult result = co_await importing;
        // Kept in the store, so that the page shows it again after the reload, or when next opened.
        keepImportResult(services, result);
        if (self)
            self->showBanner(Banner::None, {});
        // Runs with or without the page, since the data has changed either way. The banner is
        // cleared before this, and the stored result reports the outcome instead of a success
        // message.
        reload();
    } catch (const std::exception &e) {
        if (self)
            self->showBanner(Banner::Error, QStringLiteral("Import failed: ") + errorText(e));
        else
            bc::logCaught(QStringLiteral("Templates: import failed"));
    }
}

// Shows no Loading banner, so the page's other buttons remain usable during a notes export. The
// page is used before the first wait without a test, because the chooser's callback has just made
// one.
QCoro::Task<void> TemplatesTransferModal::runNotesExport(QPointer<TemplatesTransferModal> self, QList<db::NoteSection> sections,
                                                         QList<db::NotePage> pages, std::function<void()> done)
{
    try {
        QCoro::Task<bool> exporting = self->hooks_.exportNotes(std::move(sections), std::move(pages));
        co_await exporting;
    } catch (const std::exception &e) {
        // The chooser closes either way; the page tells what went wrong.
        if (self)
            self->showBanner(Banner::Error, QStringLiteral("Export failed: ") + errorText(e));
        else
            bc::logCaught(QStringLiteral("Templates: notes export failed"));
    }
    // Reached after a finished export as well as after a caught failure, so the chooser gets its
    // signal to close in both cases.
    done();
}

} // namespace bc::formats
