/*
 * Draws the profile photo tile and runs its popover. The stored path is the source of truth:
 * reloadPhoto reads it from local storage, checks that it is allowed, and fills photoPath_ and
 * photo_, from which both the tile and the popover are drawn. Uploading and removing change what
 * is stored, then call reloadPhoto and close the popover. The popover is a child of the window and
 * is tracked through a QPointer, so it can vanish at any time without leaving a stale pointer.
 */
#include "shell/ui/sidebarUserMenu.h"

#include "core/error.h"

#include "core/config.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "core/theme.h"
#include "shell/sidebarRules.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "store/dialogs.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::shell {

namespace {

// Closes its popover on a press outside it.
class OutsidePressCloser : public QObject {
public:
    // Being a child of the popover ties the application-wide filter to the popover's life: when
    // the popover goes, so does this object, and its destructor removes the filter.
    OutsidePressCloser(QFrame *popover, QWidget *owner) : QObject(popover), popover_(popover), owner_(owner)
    {
        qApp->installEventFilter(this);
    }
    ~OutsidePressCloser() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType())
            return false;
        // Walks up from the pressed widget. A press on the owner is left alone because its click
        // already toggles the popover; closing here too could let that click open a new one.
        for (auto *w = static_cast<QWidget *>(watched); w; w = w->parentWidget())
            if (w == popover_ || w == owner_)
                return false;
        // Deletion is put off to the event loop, since this filter object belongs to the popover
        // and is still running. The press itself goes on to its target.
        QPointer<QFrame> p = popover_;
        QTimer::singleShot(0, p, [p] {
            if (p)
                p->deleteLater();
        });
        return false;
    }

private:
    QFrame *popover_;
    QWidget *owner_;
};

QString storedPhotoPath()
{
    // Storage that cannot be read counts as having no photo.
    try {
        return localStorage().getItem(UserMenu::kPhotoPathKey).value_or(QString());
    } catch (...) {
        return {};
    }
}

} // namespace

UserMenu::UserMenu(QWidget *parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("userMenu"));
    setFixedSize(56, 56);
    setCursor(Qt::PointingHandCursor);
    setToolTip(tr("Profile photo"));
    connect(this, &QToolButton::clicked, this, &UserMenu::openPopover);
    remover_ = [](const QString &path) { QFile::remove(path); };
}

void UserMenu::setDisplayName(const QString &name)
{
    name_ = name;
    setAccessibleName(tr("Account menu of %1").arg(name));
    update();
}

void UserMenu::setPhotoPicker(std::function<std::optional<QString>()> picker) { picker_ = std::move(picker); }

// An empty function is ignored, so remover_ can be called without a check.
void UserMenu::setFileRemover(std::function<void(const QString &)> remover)
{
    if (remover)
        remover_ = std::move(remover);
}

// Clears the old state first, so a refused path leaves both fields empty. An allowed path whose
// image does not load keeps photoPath_ but leaves photo_ null, and the popover then still offers
// removal.
void UserMenu::reloadPhoto()
{
    const QString path = storedPhotoPath();
    photoPath_.clear();
    photo_ = QPixmap();
    if (!path.isEmpty() && isAllowedPhotoSource(path, appDataDir(), config(cfg::cloudUrl))) {
        photoPath_ = path;
        // A cloud address is not fetched here; a photo that cannot be read shows the initials.
        QPixmap pix;
        if (!path.contains(QStringLiteral("://")) && pix.load(path))
            photo_ = pix;
    } else if (!path.isEmpty()) {
        log::warn("Bramblecrest", QStringLiteral("profile photo not shown: its path is outside the app data folder"));
    }
    update();
}

void UserMenu::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    p.setClipPath(clip);
    if (!photo_.isNull()) {
        // The photo fills the tile and is cropped evenly. A 100 by 200 photo becomes 56 by 112 and
        // is drawn at y = (56 - 112) / 2 = -28, losing 28 pixels at the top and at the bottom.
        const QPixmap scaled = photo_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    } else {
        p.fillRect(rect(), theme::color(QStringLiteral("--accent"), theme::currentMode()));
        QFont f = font();
        f.setPixelSize(20);
        f.setBold(true);
        p.setFont(f);
        p.setPen(theme::color(QStringLiteral("--text-inverse"), theme::currentMode()));
        p.drawText(rect(), Qt::AlignCenter, userInitials(name_));
    }
    if (hasFocus()) {
        // The 2 pixel pen is centred on the clip's edge, so with clipping on the outer half of the
        // focus ring would be cut off.
        p.setClipping(false);
        p.setPen(QPen(theme::color(QStringLiteral("--sidebar-accent"), theme::currentMode()), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    }
}

void UserMenu::openPopover()
{
    // A second click closes the open popover instead of stacking another one.
    if (popover_) {
        popover_->deleteLater();
        return;
    }
    QWidget *win = window();
    auto *pop = new QFrame(win);
    popover_ = pop;
    pop->setObjectName(QStringLiteral("userMenuPopover"));
    pop->setAccessibleName(tr("Profile photo"));
    const auto mode = theme::currentMode();
    widgets::setThemedStyle(pop, QStringLiteral("#userMenuPopover { background: {--bg-white}; border: 1px solid {--border};"
                                                " border-radius: 10px; }"
                                                "QLabel { color: {--text-primary}; }"));
    auto *col = new QVBoxLayout(pop);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(8);
    auto *picture = new QLabel(pop);
    picture->setFixedSize(96, 96);
    picture->setAlignment(Qt::AlignCenter);
    if (!photo_.isNull())
        picture->setPixmap(photo_.scaled(picture->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else {
        picture->setText(userInitials(name_));
        widgets::setThemedStyle(picture, QStringLiteral("background: {--accent}; color: {--text-inverse}; font-size: 28px;"
                                                        " font-weight: 700; border-radius: 12px;"));
    }
    picture->setAccessibleName(hasPhoto() ? tr("Profile photo") : tr("Initials %1").arg(userInitials(name_)));
    col->addWidget(picture, 0, Qt::AlignHCenter);
    auto *nameLabel = new QLabel(name_, pop);
    // Plain text shows a name that contains markup characters literally.
    nameLabel->setTextFormat(Qt::PlainText);
    nameLabel->setAlignment(Qt::AlignCenter);
    col->addWidget(nameLabel);
    if (picker_) {
        auto *upload = new QPushButton(hasPhoto() ? tr("↑ Change Photo") : tr("↑ Upload Photo"), pop);
        upload->setObjectName(QStringLiteral("uploadPhoto"));
        upload->setAccessibleName(upload->text());
        upload->setStyleSheet(widgets::buttonStyle(widgets::Primary, mode));
        connect(upload, &QPushButton::clicked, this, &UserMenu::uploadPhoto);
        col->addWidget(upload);
    }
    // photoPath_ alone is enough, so a stored photo that cannot be displayed can still be removed.
    if (hasPhoto() || !photoPath_.isEmpty()) {
        auto *remove = new QPushButton(tr("Remove Photo"), pop);
        remove->setObjectName(QStringLiteral("removePhoto"));
        remove->setAccessibleName(remove->text());
        remove->setStyleSheet(widgets::buttonStyle(widgets::Ghost, mode));
        connect(remove, &QPushButton::clicked, this, &UserMenu::removePhoto);
        col->addWidget(remove);
    }
    new OutsidePressCloser(pop, this);
    pop->adjustSize();
    const QPoint at = mapTo(win, QPoint(0, height() + 6));
    // Keeps 8 pixels free at the sides. In a window 300 wide, a popover 120 wide starts at x = 172
    // at most; if the window is too narrow for both margins, the left one wins.
    pop->move(std::max(8, std::min(at.x(), win->width() - pop->width() - 8)), at.y());
    pop->show();
    pop->raise();
}

void UserMenu::uploadPhoto()
{
    // picking_ turns away a second call made while the picker is still running.
    if (!picker_ || picking_)
        return;
    picking_ = true;
    QPushButton *button = popover_ ? popover_->findChild<QPushButton *>(QStringLiteral("uploadPhoto")) : nullptr;
    // The popover, and the button with it, may be deleted while the picker runs; the guard then
    // becomes null and the button is not touched.
    QPointer<QPushButton> guard(button);
    if (button) {
        button->setText(tr("Uploading…"));
        button->setEnabled(false);
    }
    std::optional<QString> picked;
    try {
        picked = picker_();
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        log::warn("Bramblecrest", QStringLiteral("profile photo pick failed: ") + reason);
        store::messageDialog(QStringLiteral("Could not set the photo: ") + reason);
    }
    picking_ = false;
    if (guard) {
        guard->setText(hasPhoto() ? tr("↑ Change Photo") : tr("↑ Upload Photo"));
        guard->setEnabled(true);
    }
    // The picked path is not used directly. reloadPhoto reads the stored one, so the picker must
    // have stored it before it returns.
    if (picked) {
        reloadPhoto();
        if (popover_)
            popover_->deleteLater();
    }
}

void UserMenu::removePhoto()
{
    if (!store::confirmDialog(QStringLiteral("Remove profile photo?")))
        return;
    const QString path = photoPath_;
    // Only a local file under the app data folder is deleted. With no cloud address passed and
    // "://" excluded, a remote photo just has its stored keys cleared.
    if (!path.isEmpty() && !path.contains(QStringLiteral("://")) && isAllowedPhotoSource(path, appDataDir(), {})) {
        try {
            remover_(path);
        } catch (...) {
            // A file that cannot be deleted is only logged, and the stored keys are still cleared
            // below.
            log::warn("Bramblecrest", QStringLiteral("could not delete the profile photo file: ") + bc::errorText(std::current_exception()));
        }
    }
    try {
        localStorage().removeItem(kPhotoPathKey);
        localStorage().removeItem(kPhotoKey);
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        log::warn("Bramblecrest", QStringLiteral("could not clear the profile photo: ") + reason);
        store::messageDialog(QStringLiteral("Could not remove the photo: ") + reason);
    }
    // Runs after a failure too, so the tile shows whatever storage still holds.
    reloadPhoto();
    if (popover_)
        popover_->deleteLater();
}

} // namespace bc::shell
