/*
 * Draws a surgeon as a clickable card and keeps it in step with the records handed to it.
 * setSurgeon and setSpecialties may come in either order: both end in refreshSpecialty, which
 * waits until a surgeon is there. A click goes out through onOpen and a context menu request
 * through onPanel, so the card itself opens nothing. The photo helpers are free functions that
 * take the size, so they also serve round photos elsewhere.
 */
#include "catalogue/ui/surgeonCard.h"

#include "catalogue/surgeonSheet.h"
#include "media/mediaPaths.h"
#include "media/ui/mediaImage.h"
#include "shell/ui/surgeonAvatarGlyph.h"
#include "widgets/menuAccessible.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QRegion>
#include <QVBoxLayout>

namespace bc::catalogue {

media::MediaImage *surgeonPhotoImage(int size, QWidget *parent)
{
    auto *image = new media::MediaImage(parent);
    image->setFixedSize(size, size);
    // The mask cuts the widget to a circle, so its corners are not painted. Together with the
    // mouse attribute below, a press on the photo reaches the card beneath.
    image->setMask(QRegion(0, 0, size, size, QRegion::Ellipse));
    image->setFallback(new shell::SurgeonAvatarGlyph(size));
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    return image;
}

void setSurgeonPhoto(media::MediaImage *image, const db::Surgeon &surgeon, int size)
{
    const std::optional<QString> stored =
        surgeon.photo_storage_path.isEmpty() ? std::nullopt : std::optional<QString>(surgeon.photo_storage_path);
    // Asks for twice the shown side, so the card's 72 px photo is requested at 144. An empty local
    // path skips repairMediaPath and is passed on as an empty string.
    image->setSource(surgeon.photo_path.isEmpty() ? QString() : media::repairMediaPath(surgeon.photo_path), stored, size * 2);
}

SurgeonCard::SurgeonCard(QWidget *parent) : QPushButton(parent)
{
    // Assistive technology sees the card as a button with two actions: press views the preference
    // sheet, and the menu action opens the surgeon panel, as a right click does.
    widgets::offerMenuAsAccessibleAction(this);
    setObjectName(QStringLiteral("surgeonCard"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setToolTip(QStringLiteral("Open the preference sheet (right click: edit the surgeon)"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(10, 14, 10, 12);
    col->setSpacing(6);
    photo_ = surgeonPhotoImage(kSurgeonCardPhoto, this);
    col->addWidget(photo_, 0, Qt::AlignHCenter);
    name_ = new QLabel;
    name_->setAlignment(Qt::AlignCenter);
    name_->setObjectName(QStringLiteral("surgeonCardName"));
    name_->setAttribute(Qt::WA_TransparentForMouseEvents);
    specialty_ = new QLabel;
    specialty_->setAlignment(Qt::AlignCenter);
    specialty_->setObjectName(QStringLiteral("surgeonCardSpecialty"));
    specialty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    col->addWidget(name_);
    col->addWidget(specialty_);
    col->addStretch(1);
    connect(this, &QPushButton::clicked, this, [this] {
        if (onOpen)
            onOpen();
    });
}

QString surgeonCardStyle()
{
    // Cards lift on hover: a stronger border and a deeper lower edge. Set once on the cards' parent.
    return QStringLiteral(
        "QPushButton#surgeonCard { background: {--bg-white}; border: 1px solid {--border};"
        " border-bottom: 2px solid {--border}; border-radius: 12px; padding: 0; margin-top: 2px; }"
        "QPushButton#surgeonCard:hover { border-color: {--accent-border}; border-bottom: 4px solid {--accent-border};"
        " margin-top: 0px; }"
        "QPushButton#surgeonCard:focus { border-color: {--accent}; }"
        "QLabel#surgeonCardName { color: {--text-primary}; font-weight: 700; background: transparent; }"
        "QLabel#surgeonCardSpecialty { color: {--text-muted}; font-size: 12px; background: transparent; }");
}

void SurgeonCard::setSurgeon(const store::Rec<db::Surgeon> &surgeon)
{
    // The same record again, or a null one, changes nothing, so the card keeps its last surgeon.
    if (surgeon == surgeon_ || !surgeon)
        return;
    // Compared before surgeon_ is replaced; afterwards the paths would match and a changed photo
    // would not be loaded.
    const bool photoChanged = !surgeon_ || surgeon_->photo_path != surgeon->photo_path ||
                              surgeon_->photo_storage_path != surgeon->photo_storage_path;
    surgeon_ = surgeon;
    elideName();
    setAccessibleName(surgeon->name);
    if (photoChanged)
        setSurgeonPhoto(photo_, *surgeon, kSurgeonCardPhoto);
    refreshSpecialty();
}

void SurgeonCard::setSpecialties(const store::List<db::Subspecialty> &specialties)
{
    specialties_ = specialties;
    refreshSpecialty();
}

void SurgeonCard::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    elideName();
}

void SurgeonCard::elideName()
{
    if (!surgeon_)
        return;
    // The 20 is the layout's left and right margin of 10 each: a 160 px card leaves 140 for the
    // name. Below a width of 60 the floor of 40 applies.
    const int room = std::max(40, width() - 20);
    name_->setText(name_->fontMetrics().elidedText(surgeon_->name, Qt::ElideRight, room));
    name_->setToolTip(surgeon_->name);
}

QString SurgeonCard::specialtyText() const { return specialty_->text(); }

void SurgeonCard::refreshSpecialty()
{
    if (!surgeon_)
        return;
    // A list that has not been set counts as an empty one.
    const QString text = primarySpecialtyLabel(*surgeon_, specialties_ ? *specialties_ : std::vector<store::Rec<db::Subspecialty>>{});
    specialty_->setText(text);
    setAccessibleDescription(text);
}

void SurgeonCard::contextMenuEvent(QContextMenuEvent *event)
{
    // Accepted even without an onPanel, so the request does not travel on to the parent widget.
    event->accept();
    if (onPanel)
        onPanel();
}

} // namespace bc::catalogue
