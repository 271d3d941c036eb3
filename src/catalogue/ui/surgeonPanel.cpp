/*
 * Edits one surgeon in a panel at the right of a dimmed overlay: name, photo, specialties and the
 * preferences for the selected procedure. The store decides what is shown: follow opens, reloads
 * or hides the panel as the store's state changes, and closePanel asks the store to close rather
 * than hiding the widget. load fills the form and a baseline, and saveField and saveAll write the
 * fields that differ from it. While the panel is open, an application-wide event filter turns a
 * field's loss of focus into a save and handles Escape and the rename box's keys.
 */
#include "catalogue/ui/surgeonPanel.h"

#include "catalogue/surgeonPanelActions.h"
#include "catalogue/surgeonPanelForm.h"
#include "catalogue/surgeonPanelText.h"
#include "catalogue/ui/surgeonPhotoDialog.h"
#include "core/clock.h"
#include "core/fieldLimits.h"
#include "core/theme.h"
#include "media/mediaSource.h"
#include "shell/ui/screenRegistry.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/startup.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace bc::catalogue {

namespace {

// Shown when a save comes back without an error but with a false value. The baseline is left alone
// in that case, so the next attempt sends the same text again.
const QString kNotReady = QStringLiteral("Not saved: this card isn't ready. Try again in a moment.");

// Names in braces are theme tokens, so the sheet has to go through setThemedStyle and not straight
// to setStyleSheet. The selectors match the object names given in build, and the armed rule
// matches the dynamic property that renderFooter sets.
const char *kPanelStyle =
    "#surgeonPanelBody { background: {--bg-white}; border-left: 1px solid {--border}; }"
    "#surgeonPanelBody QLabel { color: {--text-primary}; }"
    "#surgeonPanelHeader { border-bottom: 1px solid {--border-light}; }"
    "#surgeonPanelFooter { border-top: 1px solid {--border-light}; }"
    "QLabel#surgeonPanelTitle { font-size: 15px; font-weight: 700; }"
    "QLabel#surgeonPanelSub, QLabel#surgeonPanelSpecialty { color: {--text-secondary}; font-size: 12.5px; }"
    "QLabel#surgeonPanelHeroName { font-size: 20px; font-weight: 700; }"
    "QLabel#surgeonPanelProcLabel { color: {--text-muted}; font-size: 11px; font-weight: 600; }"
    "QLabel#surgeonPanelProc { font-size: 13px; font-weight: 600; }"
    "QLabel#surgeonPanelSection { font-size: 13px; font-weight: 700; padding-top: 6px; }"
    "QLabel#surgeonPanelFieldLabel { color: {--text-secondary}; font-size: 12px; font-weight: 600; }"
    "QLabel#surgeonPanelHint { color: {--text-muted}; font-size: 11.5px; }"
    "QLabel#surgeonPanelNotSaved { color: {--danger-text}; background: {--danger-bg}; border: 1px solid {--danger-border};"
    " border-radius: 6px; padding: 6px 8px; font-size: 12px; }"
    "QPlainTextEdit, QLineEdit { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border};"
    " border-radius: 8px; padding: 6px 8px; font-size: 13px; }"
    "QPlainTextEdit:focus, QLineEdit:focus { border-color: {--accent}; }"
    "QCheckBox { color: {--text-primary}; font-size: 12.5px; }"
    "QPushButton#surgeonPanelClose { border: none; border-radius: 15px; background: transparent; color: {--text-muted};"
    " font-size: 15px; padding: 0; min-width: 0; }"
    "QPushButton#surgeonPanelClose:hover { background: {--bg-hover}; color: {--text-primary}; }"
    "QPushButton#surgeonPanelEditName, QPushButton#surgeonPanelHeroNameButton { border: none; background: transparent;"
    " padding: 0; color: {--accent}; font-size: 12.5px; text-align: left; }"
    "QPushButton#surgeonPanelEditName:hover { text-decoration: underline; }"
    "QPushButton#surgeonPanelSwitch { border: 1px solid {--accent-border}; background: {--accent-light}; color: {--accent-text};"
    " border-radius: 14px; padding: 5px 12px; font-size: 12.5px; font-weight: 600; }"
    "QPushButton#surgeonPanelSwitch:hover { background: {--accent}; color: {--text-inverse}; }"
    "QPushButton#surgeonPanelRemove { border: 1px solid {--danger-border}; background: transparent; color: {--danger-text};"
    " border-radius: 8px; padding: 8px 12px; font-size: 13px; }"
    "QPushButton#surgeonPanelRemove[armed=\"true\"] { background: {--danger-fill}; border-color: {--danger-fill};"
    " color: {--text-inverse}; font-weight: 700; }";

// A drawn person on a soft disc: what a surgeon without a photo shows.
void paintGlyph(QPainter &p, const QRectF &r)
{
    const theme::Mode mode = theme::currentMode();
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color(QStringLiteral("--bg-hover"), mode));
    p.drawEllipse(r);
    p.setBrush(theme::color(QStringLiteral("--text-muted"), mode));
    // The fractions are of the width and serve for the height too, so r has to be square. The
    // shoulders run from 0.56 to 1.16 of the side, past the lower edge of the disc, and the
    // intersection cuts them off along its curve.
    const double s = r.width();
    p.drawEllipse(QRectF(r.x() + s * 0.34, r.y() + s * 0.18, s * 0.32, s * 0.32));
    QPainterPath body;
    body.addEllipse(QRectF(r.x() + s * 0.18, r.y() + s * 0.56, s * 0.64, s * 0.6));
    QPainterPath disc;
    disc.addEllipse(r);
    p.drawPath(body.intersected(disc));
}

} // namespace

namespace surgeonPanelDetail {

// The surgeon's round photo (decoded off the GUI thread), the glyph while there is none; a click
// opens the photo dialog. The hero's photo carries a small camera badge.
class PhotoButton : public QAbstractButton {
public:
    PhotoButton(int side, bool badge, QWidget *parent)
        : QAbstractButton(parent), side_(side), badge_(badge), source_([this] { update(); })
    {
        // The badge adds 4 px both ways: the hero's 92 px photo sits in a 96 px button, so the
        // badge can reach a little past the circle.
        setFixedSize(side + (badge ? 4 : 0), side + (badge ? 4 : 0));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Change photo"));
        setToolTip(QStringLiteral("Change photo"));
    }
    void setPhoto(const QString &path, const QString &storagePath)
    {
        // With neither path, source_ is left untouched and may still hold the previous surgeon's
        // image; empty_ is what makes showsPhoto false and brings the glyph back.
        if (path.isEmpty() && storagePath.isEmpty()) {
            empty_ = true;
            update();
            return;
        }
        empty_ = false;
        source_.setSource(path, storagePath.isEmpty() ? std::nullopt : std::optional<QString>(storagePath), side_ * 2);
        update();
    }
    // Both conditions count: empty_ hides an image left from an earlier surgeon, and the status
    // keeps the glyph up while a new one is loading or has failed.
    bool showsPhoto() const { return !empty_ && source_.status() == media::MediaSource::Status::Ready; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF circle(0.5, 0.5, side_ - 1, side_ - 1);
        if (showsPhoto()) {
            const QImage &img = source_.image();
            QPainterPath clip;
            clip.addEllipse(circle);
            p.save();
            p.setClipPath(clip);
            // Scales the image to cover the square and centres it, so the overhang is clipped and
            // not squeezed. A 400 x 200 image on a 92 px side becomes 184 x 92 and is drawn from x
            // = (92 - 184) / 2 = -46.
            const QSize cover = img.size().scaled(QSize(side_, side_), Qt::KeepAspectRatioByExpanding);
            p.drawImage(QRect((side_ - cover.width()) / 2, (side_ - cover.height()) / 2, cover.width(), cover.height()), img);
            p.restore();
        } else {
            paintGlyph(p, circle);
        }
        const theme::Mode mode = theme::currentMode();
        if (hasFocus()) {
            p.setPen(QPen(theme::color(QStringLiteral("--focus-ring"), mode), 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(circle.adjusted(1, 1, -1, -1));
        }
        if (!badge_)
            return;
        // The camera badge, bottom right.
        const double b = 28;
        // In the 96 px hero button the disc starts at 96 - 28 - 1 = 67 and ends at 95. The last
        // pixel leaves room for the outer half of the 2 px outline.
        const QRectF disc(width() - b - 1, height() - b - 1, b, b);
        p.setPen(QPen(theme::color(QStringLiteral("--bg-white"), mode), 2));
        p.setBrush(theme::color(QStringLiteral("--accent"), mode));
        p.drawEllipse(disc);
        const QColor ink = theme::color(QStringLiteral("--text-inverse"), mode);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        const QRectF body(disc.x() + 7, disc.y() + 10, 14, 10);
        p.drawRoundedRect(body, 2, 2);
        p.drawRect(QRectF(disc.x() + 11, disc.y() + 8, 6, 3));
        p.setBrush(theme::color(QStringLiteral("--accent"), mode));
        p.drawEllipse(QRectF(disc.x() + 11, disc.y() + 12, 6, 6));
    }

private:
    int side_;
    bool badge_;
    bool empty_ = true;
    media::MediaSource source_;
};

} // namespace surgeonPanelDetail

using surgeonPanelDetail::PhotoButton;

namespace {

QLabel *label(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    // Names come from stored records. As plain text, a name holding something like <b> is shown as
    // typed, where QLabel's automatic format could take it for markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

} // namespace

// The panel's state and widgets, owned by SurgeonPanel through d. q is the public widget and
// serves as the context object of the connections made here, while the methods below do the work
// behind its events.
class SurgeonPanelPrivate {
public:
    SurgeonPanelPrivate(SurgeonPanel *q, SurgeonPanelGroups groups) : q(q), g(std::move(groups)) {}

    SurgeonPanel *q;
    SurgeonPanelGroups g;
    // A life token: callbacks and long calls keep a weak_ptr to it, which expires when this object
    // is destroyed. They must check it before touching a member.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // The panel's form, reloaded on each open and on a change of surgeon or selected procedure.
    bool open = false;
    QString surgeonId;
    // Empty when no procedure is selected; load then leaves the preference fields blank and
    // refreshView hides the procedure row.
    store::OptText procId;
    SurgeonPanelSpecialties specialties;
    // For each field key, the text last loaded or successfully saved, in the form the editor
    // shows. A field counts as changed when its current text differs from this.
    QJsonObject baseline;
    bool armed = false;
    bool deleting = false;
    // "✓ Saved" on the save button, until a newer flash or indication replaces it.
    struct Flash {
        // Raised by each flash, not-saved message and load, so that a timer started earlier can
        // tell that its flash is no longer the current one.
        int generation = 0;
        bool on = false;
    } saved;
    QString notSaved;
    QString savedText = QStringLiteral("✓ Saved");

    QFrame *body = nullptr;
    PhotoButton *headerPhoto = nullptr;
    PhotoButton *heroPhoto = nullptr;
    QLabel *title = nullptr;
    QPushButton *editName = nullptr;
    QPushButton *close = nullptr;
    QLabel *heroName = nullptr;
    QLineEdit *rename = nullptr;
    QLabel *specialty = nullptr;
    QWidget *procRow = nullptr;
    QLabel *procName = nullptr;
    QPushButton *switchTo = nullptr;
    QComboBox *primary = nullptr;
    QWidget *secondaryHolder = nullptr;
    QGridLayout *secondaryGrid = nullptr;
    QList<QCheckBox *> secondaries;
    QLabel *hint = nullptr;
    QHash<QString, QWidget *> fields;
    QLabel *notSavedLabel = nullptr;
    QPushButton *remove = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *save = nullptr;
    // Turns null by itself when the dialog is destroyed, so a non-null value means a dialog still
    // exists. eventFilter relies on this to leave Escape to the dialog.
    QPointer<SurgeonPhotoDialog> photoDialog;

    // Looks the surgeon up in the store at the time of the call and returns a copy, which stays
    // valid if the store changes afterwards. The result is empty once the surgeon has been
    // removed, and callers have to handle that.
    std::optional<db::Surgeon> surgeon() const
    {
        for (const auto &s : *g.store.get().surgeons)
            if (s->id == surgeonId)
                return *s;
        return std::nullopt;
    }
    QString specialtyName(const QString &id) const
    {
        for (const auto &s : *g.store.get().subspecialties)
            if (s->id == id)
                return s->name;
        return {};
    }

    void build();
    void follow(bool show, const store::OptText &editing, const store::OptText &selected);
    void load();
    void refreshView();
    void renderSpecialties();
    void renderFooter();
    void saveField(const QString &key);
    void saveAll();
    void removeClicked();
    void startRename();
    void finishRename(bool commit);
    void flashSaved(int ms);
    void showNotSaved(const QString &text);
    QJsonObject shownFields() const;
};

// Has an entry for every key of surgeonPanelFields, blank ones included, so a field the user
// emptied still shows up as a difference from the baseline.
QJsonObject SurgeonPanelPrivate::shownFields() const
{
    QJsonObject out;
    for (const SurgeonPanelField &f : surgeonPanelFields())
        out.insert(f.key, q->fieldText(f.key));
    return out;
}

// Runs once, from the constructor, and puts the widgets in place without a surgeon's data; load
// and the render methods fill them later. The fields are made from surgeonPanelFields, the same
// list that load and shownFields walk, so their keys agree.
void SurgeonPanelPrivate::build()
{
    body = new QFrame(q);
    body->setObjectName(QStringLiteral("surgeonPanelBody"));
    body->setAccessibleName(QStringLiteral("Surgeon preferences"));
    body->setAttribute(Qt::WA_StyledBackground);
    auto *outer = new QVBoxLayout(body);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header: the small photo, the name, "Preference Profile · edit name", ✕.
    auto *header = new QWidget(body);
    header->setObjectName(QStringLiteral("surgeonPanelHeader"));
    header->setAttribute(Qt::WA_StyledBackground);
    auto *head = new QHBoxLayout(header);
    head->setContentsMargins(18, 14, 12, 14);
    head->setSpacing(10);
    headerPhoto = new PhotoButton(44, false, header);
    headerPhoto->setObjectName(QStringLiteral("surgeonPanelHeaderPhoto"));
    head->addWidget(headerPhoto);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(1);
    title = label(QStringLiteral("Surgeon"), "surgeonPanelTitle", header);
    titles->addWidget(title);
    auto *subRow = new QHBoxLayout;
    subRow->setSpacing(0);
    subRow->addWidget(label(QStringLiteral("Preference Profile · "), "surgeonPanelSub", header));
    editName = new QPushButton(QStringLiteral("edit name"), header);
    editName->setObjectName(QStringLiteral("surgeonPanelEditName"));
    editName->setAccessibleName(QStringLiteral("edit name"));
    editName->setCursor(Qt::PointingHandCursor);
    editName->setFlat(true);
    subRow->addWidget(editName);
    subRow->addStretch(1);
    titles->addLayout(subRow);
    head->addLayout(titles, 1);
    close = new QPushButton(QStringLiteral("✕"), header);
    close->setObjectName(QStringLiteral("surgeonPanelClose"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    close->setFixedSize(30, 30);
    close->setCursor(Qt::PointingHandCursor);
    head->addWidget(close, 0, Qt::AlignTop);
    outer->addWidget(header);

    auto *scroll = new QScrollArea(body);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("surgeonPanelContent"));
    widgets::setThemedStyle(content, QStringLiteral("#surgeonPanelContent { background: {--bg-white}; }"));
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(20, 18, 20, 18);
    col->setSpacing(8);

    // Hero: the big photo with its badge, the name, the specialty, the procedure, the switch.
    heroPhoto = new PhotoButton(92, true, content);
    heroPhoto->setObjectName(QStringLiteral("surgeonPanelHeroPhoto"));
    col->addWidget(heroPhoto, 0, Qt::AlignHCenter);
    heroName = label(QString(), "surgeonPanelHeroName", content);
    heroName->setAlignment(Qt::AlignCenter);
    heroName->setWordWrap(true);
    heroName->setToolTip(QStringLiteral("Click to edit name"));
    heroName->setCursor(Qt::PointingHandCursor);
    col->addWidget(heroName);
    rename = new QLineEdit(content);
    rename->setMaxLength(limits::kNameChars);
    rename->setObjectName(QStringLiteral("surgeonPanelRename"));
    rename->setAccessibleName(QStringLiteral("Surgeon name"));
    // The rename box sits right below the name label in the same column, and the two take turns:
    // startRename and finishRename hide one and show the other.
    rename->hide();
    col->addWidget(rename);
    specialty = label(QString(), "surgeonPanelSpecialty", content);
    specialty->setAlignment(Qt::AlignCenter);
    col->addWidget(specialty);
    procRow = new QWidget(content);
    auto *procCol = new QVBoxLayout(procRow);
    procCol->setContentsMargins(0, 4, 0, 0);
    procCol->setSpacing(1);
    auto *procLabel = label(QStringLiteral("Procedure"), "surgeonPanelProcLabel", procRow);
    procLabel->setAlignment(Qt::AlignCenter);
    procName = label(QString(), "surgeonPanelProc", procRow);
    procName->setAlignment(Qt::AlignCenter);
    procName->setWordWrap(true);
    procCol->addWidget(procLabel);
    procCol->addWidget(procName);
    col->addWidget(procRow);
    switchTo = new QPushButton(QStringLiteral("Switch to this surgeon ↗"), content);
    switchTo->setObjectName(QStringLiteral("surgeonPanelSwitch"));
    switchTo->setAccessibleName(QStringLiteral("Switch to this surgeon"));
    switchTo->setCursor(Qt::PointingHandCursor);
    col->addWidget(switchTo, 0, Qt::AlignHCenter);

    // Specialties.
    col->addSpacing(6);
    col->addWidget(label(QStringLiteral("Primary Specialty"), "surgeonPanelFieldLabel", content));
    primary = new QComboBox(content);
    primary->setObjectName(QStringLiteral("surgeonPanelPrimary"));
    primary->setAccessibleName(QStringLiteral("Primary Specialty"));
    col->addWidget(primary);
    col->addWidget(label(QStringLiteral("Secondary Specialties"), "surgeonPanelFieldLabel", content));
    secondaryHolder = new QWidget(content);
    secondaryHolder->setAccessibleName(QStringLiteral("Secondary Specialties"));
    secondaryGrid = new QGridLayout(secondaryHolder);
    secondaryGrid->setContentsMargins(0, 0, 0, 0);
    secondaryGrid->setHorizontalSpacing(12);
    secondaryGrid->setVerticalSpacing(4);
    col->addWidget(secondaryHolder);
    hint = label(QString(), "surgeonPanelHint", content);
    hint->setWordWrap(true);
    col->addWidget(hint);

    // The five preference fields.
    col->addWidget(label(QStringLiteral("Preferences for this procedure"), "surgeonPanelSection", content));
    for (const SurgeonPanelField &f : surgeonPanelFields()) {
        col->addWidget(label(f.label, "surgeonPanelFieldLabel", content));
        QWidget *editor = nullptr;
        if (f.multiline) {
            auto *box = new QPlainTextEdit(content);
            box->setPlaceholderText(f.placeholder);
            // Tab moves on instead of typing a tab character, and the loss of focus then saves the
            // field.
            box->setTabChangesFocus(true);
            const int line = box->fontMetrics().lineSpacing();
            // Room for three lines of text plus 22 px for padding and frame: a line spacing of 16
            // gives 70 px.
            box->setFixedHeight(line * 3 + 22);
            editor = box;
        } else {
            auto *line = new QLineEdit(content);
            line->setMaxLength(limits::kLineChars);
            line->setPlaceholderText(f.placeholder);
            // Return saves without leaving the field. The key is copied into the lambda because f
            // is gone when the loop ends.
            QObject::connect(line, &QLineEdit::returnPressed, q, [this, key = f.key] { saveField(key); });
            editor = line;
        }
        editor->setObjectName(QStringLiteral("surgeonPanelField_") + f.key);
        editor->setAccessibleName(f.label);
        fields.insert(f.key, editor);
        col->addWidget(editor);
    }
    col->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // Footer: the not-saved line over Remove, Cancel and Save Preferences.
    auto *footer = new QWidget(body);
    footer->setObjectName(QStringLiteral("surgeonPanelFooter"));
    footer->setAttribute(Qt::WA_StyledBackground);
    auto *foot = new QVBoxLayout(footer);
    foot->setContentsMargins(18, 10, 18, 14);
    foot->setSpacing(8);
    notSavedLabel = label(QString(), "surgeonPanelNotSaved", footer);
    notSavedLabel->setWordWrap(true);
    notSavedLabel->setAccessibleDescription(QStringLiteral("alert"));
    notSavedLabel->hide();
    foot->addWidget(notSavedLabel);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    remove = new QPushButton(footer);
    remove->setObjectName(QStringLiteral("surgeonPanelRemove"));
    remove->setCursor(Qt::PointingHandCursor);
    remove->setAutoDefault(false);
    cancel = new QPushButton(QStringLiteral("Cancel"), footer);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    cancel->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
    save = new QPushButton(footer);
    save->setObjectName(QStringLiteral("surgeonPanelSave"));
    save->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    for (QPushButton *b : {cancel, save}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setAutoDefault(false);
    }
    buttons->addWidget(remove);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    foot->addLayout(buttons);
    outer->addWidget(footer);

    widgets::setThemedStyle(body, QString::fromLatin1(kPanelStyle));

    QObject::connect(close, &QPushButton::clicked, q, &SurgeonPanel::closePanel);
    QObject::connect(cancel, &QPushButton::clicked, q, &SurgeonPanel::closePanel);
    QObject::connect(save, &QPushButton::clicked, q, [this] { saveAll(); });
    QObject::connect(remove, &QPushButton::clicked, q, [this] { removeClicked(); });
    QObject::connect(editName, &QPushButton::clicked, q, [this] { startRename(); });
    for (PhotoButton *photo : {headerPhoto, heroPhoto})
        QObject::connect(photo, &QAbstractButton::clicked, q, [this] { q->openPhotoDialog(); });
    QObject::connect(switchTo, &QPushButton::clicked, q, [this] {
        // Copied first: switching the surgeon may change the store and reload this form, and
        // surgeonId with it, while the call is still running.
        const QString id = surgeonId;
        if (g.setSurgeon)
            g.setSurgeon(id);
        q->closePanel();
    });
    QObject::connect(primary, &QComboBox::currentIndexChanged, q, [this](int index) {
        // A cleared combo box reports index -1, and a closed panel must not write to the surgeon
        // it showed last.
        if (!open || index < 0)
            return;
        specialties.choosePrimary(primary->itemData(index).toString());
        // The choice and the id are copied so that both writes below describe the same surgeon and
        // the same selection, even if the first one makes the store report back into this form.
        const SurgeonPanelSpecialties now = specialties;
        const QString id = surgeonId;
        g.structure.attempt([&] {
            g.structure.setPrimarySurgeonSpecialty(id, now.primary);
            g.structure.setSurgeonSubspecialties(id, now.written());
        });
        // The new primary has to leave the secondary boxes and the former one has to come back, so
        // the whole section is drawn again.
        renderSpecialties();
    });
}

// Brings the panel in line with the store. It shows when the flag is set and a surgeon is given; a
// set flag without a surgeon closes it like a cleared one.
void SurgeonPanelPrivate::follow(bool show, const store::OptText &editing, const store::OptText &selected)
{
    if (show && editing) {
        // Worked out before the members are overwritten. A report that changes neither surgeon nor
        // procedure while the panel is open skips load, which would replace text being typed.
        const bool reload = !open || surgeonId != *editing || procId != selected;
        surgeonId = *editing;
        procId = selected;
        if (!open) {
            open = true;
            // On the application and not on single widgets, so that Escape is caught wherever the
            // focus is in the window. It is installed just while open, since it sees the events of
            // every object.
            qApp->installEventFilter(q);
            q->show();
            q->raise();
        }
        if (reload)
            load();
        return;
    }
    if (open) {
        // Order matters here. With open cleared and the filter removed first, focus lost by hiding
        // the widgets cannot start a save or commit the rename. finishRename has to come before
        // q->hide(), because it tests isVisible(), which is false for a child of a hidden panel.
        open = false;
        qApp->removeEventFilter(q);
        finishRename(false);
        if (photoDialog)
            photoDialog->close();
        q->hide();
    }
}

void SurgeonPanelPrivate::load()
{
    // Makes the timer of an earlier flash stale, so it cannot touch the footer of the form loaded
    // now.
    ++saved.generation;
    saved.on = false;
    notSaved.clear();
    armed = false;
    deleting = false;
    finishRename(false);
    const std::optional<db::Surgeon> row = surgeon();
    specialties = row ? SurgeonPanelSpecialties::of(*row) : SurgeonPanelSpecialties{};
    QJsonObject values;
    // Starts with blanks so that each field has a value even without a procedure or when nothing
    // could be read; the previous surgeon's text would otherwise stay in the editors.
    for (const SurgeonPanelField &f : surgeonPanelFields())
        values.insert(f.key, QString());
    if (procId) {
        if (const std::optional<QJsonObject> read = g.panel.readPanelFields(*procId, surgeonId))
            values = *read;
    }
    // Set together with the editors from the same values, so a freshly loaded form has nothing to
    // save.
    baseline = values;
    for (const SurgeonPanelField &f : surgeonPanelFields())
        q->setFieldText(f.key, values.value(f.key).toString());
    refreshView();
    renderSpecialties();
    renderFooter();
}

// Refreshes what is read from the store: name, photo, primary specialty, procedure and the switch
// button. Field texts and the specialty boxes are left alone, so a change arriving from the store
// does not overwrite an edit in progress.
void SurgeonPanelPrivate::refreshView()
{
    if (!open)
        return;
    const std::optional<db::Surgeon> row = surgeon();
    if (!row) {
        // The surgeon went (removed here or on another device): nothing is left to edit.
        q->closePanel();
        return;
    }
    title->setText(row->name.isEmpty() ? QStringLiteral("Surgeon") : row->name);
    heroName->setText(row->name.isEmpty() ? QStringLiteral("Surgeon") : row->name);
    heroName->setAccessibleName(heroName->text());
    for (PhotoButton *photo : {headerPhoto, heroPhoto})
        photo->setPhoto(row->photo_path, row->photo_storage_path);
    const QString primaryName = row->primary_specialty_id ? specialtyName(*row->primary_specialty_id) : QString();
    specialty->setText(primaryName.isEmpty() ? QStringLiteral("Orthopedic Surgeon") : primaryName);
    const store::StoreState &st = g.store.get();
    QString proc;
    if (procId)
        for (const auto &p : *st.procedures)
            if (p->id == *procId)
                proc = p->name;
    procRow->setVisible(procId.has_value());
    // A procedure that is not in the store's list is shown by its id, so the row is not left
    // blank.
    procName->setText(proc.isEmpty() && procId ? *procId : proc);
    // Offered when a switch action was supplied and the surgeon shown is not the active one
    // already.
    switchTo->setVisible(bool(g.setSurgeon) && st.activeSurgeonId != surgeonId);
}

void SurgeonPanelPrivate::renderSpecialties()
{
    const auto &all = *g.store.get().subspecialties;
    {
        // Clearing and refilling the list moves its current index. Unblocked, those signals would
        // reach the handler in build and be written as if the user had chosen a new primary.
        const QSignalBlocker quiet(primary);
        primary->clear();
        // Row 0 carries an empty id, so choosing it clears the primary. It also stays selected
        // when the primary is not among the listed specialties.
        primary->addItem(QStringLiteral("— None selected —"), QString());
        int current = 0;
        for (const auto &s : all) {
            primary->addItem(s->name, s->id);
            if (s->id == specialties.primary)
                current = primary->count() - 1;
        }
        primary->setCurrentIndex(current);
    }
    // deleteLater keeps the old boxes alive until control is back in the event loop, so a box
    // whose toggled handler led here is not destroyed while that handler runs.
    for (QCheckBox *box : secondaries)
        box->deleteLater();
    secondaries.clear();
    int i = 0;
    for (const auto &s : all) {
        if (s->id == specialties.primary)
            continue;
        auto *box = new QCheckBox(s->name, secondaryHolder);
        box->setAccessibleName(s->name);
        // Set before the connection below is made, so ticking the stored choices does not write
        // them back.
        box->setChecked(specialties.secondaries.contains(s->id));
        QObject::connect(box, &QCheckBox::toggled, q, [this, id = s->id](bool on) {
            if (!open)
                return;
            specialties.setSecondary(id, on);
            const QStringList written = specialties.written();
            const QString surgeon = surgeonId;
            g.structure.attempt([&] { g.structure.setSurgeonSubspecialties(surgeon, written); });
            hint->setText(specialties.hint());
        });
        // Fills two columns row by row: the third box has i = 2 and lands in row 1, column 0. i
        // does not count the skipped primary, so there is no gap where it would have been.
        secondaryGrid->addWidget(box, i / 2, i % 2);
        secondaries << box;
        ++i;
    }
    hint->setText(specialties.hint());
}

// Derives the whole footer from armed, deleting, saved and notSaved. Code that changes one of them
// calls this afterwards instead of setting the widgets itself.
void SurgeonPanelPrivate::renderFooter()
{
    remove->setProperty("armed", armed);
    remove->setText(deleting ? QStringLiteral("Deleting…") : armed ? QStringLiteral("🗑  Confirm Delete")
                                                                    : QStringLiteral("🗑  Remove Surgeon"));
    remove->setAccessibleName(armed ? QStringLiteral("Confirm Delete") : QStringLiteral("Remove Surgeon"));
    remove->setEnabled(!deleting);
    // Qt does not apply a style sheet's property selectors again when the property changes.
    // Unpolishing and polishing makes the armed rule take effect or wear off.
    remove->style()->unpolish(remove);
    remove->style()->polish(remove);
    save->setText(saved.on ? savedText : QStringLiteral("Save Preferences"));
    save->setAccessibleName(save->text());
    notSavedLabel->setText(notSaved);
    notSavedLabel->setVisible(!notSaved.isEmpty() && !saved.on);
}

void SurgeonPanelPrivate::flashSaved(int ms)
{
    // Suppose one field's flash is number 5 and a second field is saved before it ends, making 6.
    // The first timer then finds 5 against 6 and leaves the second flash to run its full time.
    const int generation = ++saved.generation;
    saved.on = true;
    notSaved.clear();
    renderFooter();
    const std::weak_ptr<int> guard = alive;
    // The clock may call back after the panel is gone, so the guard is tested before saved is
    // read.
    clock().after(ms, [this, guard, generation] {
        if (guard.expired() || generation != saved.generation)
            return;
        saved.on = false;
        renderFooter();
    });
}

void SurgeonPanelPrivate::showNotSaved(const QString &text)
{
    // Outdates a running flash as well, so its timer does nothing to this message, which stays
    // until a successful save or a reload clears it.
    ++saved.generation;
    saved.on = false;
    notSaved = text;
    renderFooter();
}

// Called when a field loses focus and on Return. Text equal to the baseline is not written, so
// Return followed by leaving the field saves once, and an edit typed and then undone saves
// nothing. After a failure the baseline is unchanged and leaving the field again retries.
void SurgeonPanelPrivate::saveField(const QString &key)
{
    if (!open || surgeonId.isEmpty())
        return;
    const QString now = q->fieldText(key);
    if (now == baseline.value(key).toString())
        return;
    const store::ActionResult r =
        g.save.trySaveOverrideForSurgeon(surgeonId, QJsonObject{{key, panelFieldStored(key, now)}});
    if (!r.ok()) {
        showNotSaved(QStringLiteral("Not saved: ") + *r.error);
        return;
    }
    if (!r.value) {
        showNotSaved(kNotReady);
        return;
    }
    // Keeps the text as shown, not the converted value that was sent, because the next comparison
    // is with the editor's text.
    baseline.insert(key, now);
    flashSaved(SurgeonPanel::kFieldSavedMs);
}

// Writes the changed fields in one call and then the specialties. The specialties are written even
// if the fields failed; the footer shows the first failure, and the saved flash appears when both
// parts went through.
void SurgeonPanelPrivate::saveAll()
{
    if (!open || surgeonId.isEmpty())
        return;
    QString failure;
    const QJsonObject shown = shownFields();
    // Fields already saved on losing focus match the baseline by now, so this is often empty and
    // the preference write is skipped.
    const QJsonObject changed = changedPanelFields(shown, baseline);
    if (!changed.isEmpty()) {
        const store::ActionResult r = g.save.trySaveOverrideForSurgeon(surgeonId, changed);
        if (!r.ok())
            failure = QStringLiteral("Not saved: ") + *r.error;
        else if (!r.value)
            failure = kNotReady;
        else
            for (auto it = changed.begin(); it != changed.end(); ++it)
                baseline.insert(it.key(), shown.value(it.key()));
    }
    const SurgeonPanelSpecialties now = specialties;
    const QString id = surgeonId;
    const store::ActionResult links = g.structure.attempt([&] {
        g.structure.setSurgeonSubspecialties(id, now.written());
        g.structure.setPrimarySurgeonSpecialty(id, now.primary);
    });
    if (failure.isEmpty() && !links.ok())
        failure = QStringLiteral("Not saved: ") + links.error.value_or(QString());
    if (!failure.isEmpty())
        showNotSaved(failure);
    else
        flashSaved(SurgeonPanel::kAllSavedMs);
}

// Removing takes two clicks: the first arms the button and the second deletes. The button stays
// armed until a load or a failed deletion resets it, and while deleting is set further clicks are
// ignored.
void SurgeonPanelPrivate::removeClicked()
{
    if (!open || deleting)
        return;
    if (!armed) {
        armed = true;
        renderFooter();
        return;
    }
    deleting = true;
    renderFooter();
    const QString id = surgeonId;
    // Deleting changes the store, whose reports can close this panel or have it destroyed before
    // attempt returns. No member may be touched after the call until the guard has been checked.
    const std::weak_ptr<int> guard = alive;
    const store::ActionResult r = g.structure.attempt([&] { g.structure.deleteSurgeon(id); });
    if (guard.expired())
        return;
    if (!r.ok()) {
        // The failure was shown as a notice; the surgeon is still there to try again.
        deleting = false;
        armed = false;
        renderFooter();
        return;
    }
    q->closePanel();
}

void SurgeonPanelPrivate::startRename()
{
    const std::optional<db::Surgeon> row = surgeon();
    // A second click while the box is open is ignored; it would replace the half-typed name with
    // the stored one.
    if (!open || !row || rename->isVisible())
        return;
    rename->setText(row->name);
    heroName->hide();
    rename->show();
    rename->setFocus(Qt::OtherFocusReason);
    rename->selectAll();
}

void SurgeonPanelPrivate::finishRename(bool commit)
{
    // Makes repeated calls do nothing. Enter hides the box, the hidden box loses its focus, and
    // the focus loss calls in here a second time.
    if (!rename->isVisible())
        return;
    const QString name = rename->text().trimmed();
    rename->hide();
    heroName->show();
    if (!commit)
        return;
    const std::optional<db::Surgeon> row = surgeon();
    // An empty or unchanged name is dropped without a message. Spaces around it were trimmed
    // above, so "Lee " does not count as a change from "Lee". A new name reaches the labels
    // through the store and refreshView.
    if (!row || name.isEmpty() || name == row->name)
        return;
    const QString id = surgeonId;
    g.structure.attempt([&] { g.structure.updateSurgeon(id, QJsonObject{{QStringLiteral("name"), name}}); });
}

// ---- The panel ---------------------------------------------------------------------------------

SurgeonPanel::SurgeonPanel(SurgeonPanelGroups groups, QWidget *parent)
    : QWidget(parent), d(std::make_unique<SurgeonPanelPrivate>(this, std::move(groups)))
{
    setObjectName(QStringLiteral("surgeonPanel"));
    setAttribute(Qt::WA_StyledBackground, false);
    // The widgets must exist before the bindings below, whose callbacks use them, and hide() comes
    // before the bindings so that it cannot undo a report that opens the panel.
    d->build();
    hide();
    store::bindSelector(this, d->g.store,
                        [](const store::StoreState &s) { return std::tuple(s.showSurgeonPanel, s.editingSurgeonId, s.selectedProcId); },
                        [this](const auto &sel) { d->follow(std::get<0>(sel), std::get<1>(sel), std::get<2>(sel)); });
    store::bindSelector(this, d->g.store,
                        [](const store::StoreState &s) { return std::tuple(s.surgeons, s.procedures, s.activeSurgeonId); },
                        [this](const auto &) { d->refreshView(); }, false);
    // Bound apart from the surgeons, so the boxes are rebuilt when the list of specialties changes
    // and not on each change to a surgeon. Ticks come from the form's own choices; a closed panel
    // can wait, since load draws them on opening.
    store::bindSelector(this, d->g.store, [](const store::StoreState &s) { return s.subspecialties; },
                        [this](const auto &) {
                            if (d->open)
                                d->renderSpecialties();
                        },
                        false);
}

SurgeonPanel::~SurgeonPanel()
{
    // d is destroyed before the QWidget destructor deletes the child widgets, and the filter uses
    // d, so it has to be off by then. The application object may already be gone at shutdown.
    if (qApp)
        qApp->removeEventFilter(this);
}

void SurgeonPanel::closePanel()
{
    // Leaving the panel leaves the field being edited, which saves it.
    if (QWidget *focus = QApplication::focusWidget(); focus && d->body->isAncestorOf(focus))
        focus->clearFocus();
    // Comes after the focus is cleared: the save runs inside that call and needs the panel still
    // open. The widget itself is hidden later, when follow hears of the change.
    d->g.nav.closeSurgeonPanel();
}

SurgeonPhotoDialog *SurgeonPanel::openPhotoDialog()
{
    if (!d->open)
        return nullptr;
    // One dialog at a time: a further click on a photo returns the one that exists.
    if (d->photoDialog)
        return d->photoDialog;
    const std::optional<db::Surgeon> row = d->surgeon();
    if (!row)
        return nullptr;
    // The hooks hold the id by value and do not use the panel, so a dialog still open when the
    // panel moves on to another surgeon writes to the one it was opened for.
    const QString id = row->id;
    SurgeonPhotoDialogHooks hooks;
    store::StructureActions *structure = &d->g.structure;
    store::NavigationActions *nav = &d->g.nav;
    hooks.onSave = [structure, id](const QString &path) {
        // A new local photo: the upload retry sends it to the cloud (it takes photos without a cloud copy).
        structure->attempt([&] {
            structure->updateSurgeon(id, QJsonObject{{QStringLiteral("photo_path"), path},
                                                     {QStringLiteral("photo_storage_path"), QString()}});
        });
    };
    hooks.onError = [nav](const QString &message) { nav->setUploadNotice(QStringLiteral("The photo was not saved: ") + message); };
    d->photoDialog = new SurgeonPhotoDialog(window(), row->photo_path, std::move(hooks));
    return d->photoDialog;
}

QWidget *SurgeonPanel::panel() const { return d->body; }
QComboBox *SurgeonPanel::primaryBox() const { return d->primary; }
QList<QCheckBox *> SurgeonPanel::secondaryBoxes() const { return d->secondaries; }
QLabel *SurgeonPanel::specialtyHint() const { return d->hint; }
QWidget *SurgeonPanel::field(const QString &key) const { return d->fields.value(key); }
QPushButton *SurgeonPanel::saveButton() const { return d->save; }
QPushButton *SurgeonPanel::removeButton() const { return d->remove; }
QPushButton *SurgeonPanel::cancelButton() const { return d->cancel; }
QPushButton *SurgeonPanel::closeButton() const { return d->close; }
QPushButton *SurgeonPanel::switchButton() const { return d->switchTo; }
QAbstractButton *SurgeonPanel::heroPhoto() const { return d->heroPhoto; }
QLabel *SurgeonPanel::nameLabel() const { return d->heroName; }
QLineEdit *SurgeonPanel::renameBox() const { return d->rename; }
QLabel *SurgeonPanel::notSavedLabel() const { return d->notSavedLabel; }

// Hides the difference between the one-line and the multi-line editors. An unknown key gives an
// empty string, as a cast of a null widget is null too.
QString SurgeonPanel::fieldText(const QString &key) const
{
    QWidget *w = d->fields.value(key);
    if (auto *box = qobject_cast<QPlainTextEdit *>(w))
        return box->toPlainText();
    if (auto *line = qobject_cast<QLineEdit *>(w))
        return line->text();
    return {};
}

// Setting text does not save it, because saves follow a loss of focus or Return and not a text
// change. load depends on that when it fills the form.
void SurgeonPanel::setFieldText(const QString &key, const QString &text)
{
    QWidget *w = d->fields.value(key);
    if (auto *box = qobject_cast<QPlainTextEdit *>(w))
        box->setPlainText(text);
    else if (auto *line = qobject_cast<QLineEdit *>(w))
        line->setText(text);
}

// Sees events meant for the whole application, so watched can be an object outside this panel.
// Returning true swallows the event; whatever is just observed, such as a loss of focus, has to be
// passed on.
bool SurgeonPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == d->heroName && event->type() == QEvent::MouseButtonRelease) {
        d->startRename();
        return true;
    }
    if (watched == d->rename) {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // Consumed, so that Enter ends the rename and does nothing else in the window.
                d->finishRename(true);
                return true;
            }
            if (key == Qt::Key_Escape) {
                d->finishRename(false);
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // Clicking elsewhere commits the name, as Enter does; Escape is the way to drop it.
            d->finishRename(true);
        }
        // Leaves before the general Escape handling below, so keys of the rename box cannot close
        // the panel.
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::FocusOut) {
        for (auto it = d->fields.cbegin(); it != d->fields.cend(); ++it)
            if (it.value() == watched) {
                // Qt also takes the focus from a field when its window is deactivated, so
                // switching to another application saves the field too.
                d->saveField(it.key());
                break;
            }
    }
    // Escape anywhere in the window closes the panel (the photo dialog, when open, takes it first).
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && d->open &&
        !d->photoDialog && !QApplication::activePopupWidget() && watched->isWidgetType() &&
        static_cast<QWidget *>(watched)->window() == window()) {
        // The filter also meets this key press on its way through the QWindow, which is not a
        // widget; isWidgetType is therefore tested before the cast. An open popup, such as the
        // specialty list, gets Escape for itself.
        closePanel();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SurgeonPanel::mousePressEvent(QMouseEvent *event)
{
    // A click on the backdrop, beside the panel, closes it.
    if (!d->body->geometry().contains(event->position().toPoint()))
        closePanel();
}

void SurgeonPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Dims the whole overlay; body is a child widget, so it is painted on top of this.
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim"), theme::currentMode()));
}

void SurgeonPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // At most 92% of the overlay, so a strip of backdrop remains to click on. An overlay 400 px
    // wide gives 368, provided kPanelWidth is larger, and the panel then starts at x = 32.
    const int w = std::min(kPanelWidth, int(width() * 0.92));
    d->body->setGeometry(width() - w, 0, w, height());
}

// ---- Registration ------------------------------------------------------------------------------

void registerSurgeonPanel(shell::ScreenRegistry &screens, SurgeonPanelActions &panel)
{
    // The factory keeps a reference to panel, and the switch action below keeps one to the
    // services, so both have to outlive the screens created from it.
    screens.addOverlay(QString::fromLatin1(shell::overlayIds::surgeonPanel), [&panel](const shell::ScreenContext &c) -> QWidget * {
        store::StoreServices &s = c.services;
        SurgeonPanelGroups groups{s.store, s.nav, s.save, s.structure, panel, {}};
        // Without a lifecycle, setSurgeon stays empty and refreshView keeps the switch button
        // hidden.
        if (store::AppLifecycle *life = c.lifecycle)
            groups.setSurgeon = [life, &s](const QString &id) { s.structure.attempt([life, id] { life->setSurgeon(id); }); };
        return new SurgeonPanel(std::move(groups));
    });
}

} // namespace bc::catalogue
