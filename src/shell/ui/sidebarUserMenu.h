// The profile photo control at the top left of the sidebar: a 56 by 56 tile with the photo, or the
// display name's initials on the accent colour, and a popover to upload, change or remove the photo.
// A stored photo path is used only when it lies under the app data folder (or is a signed address of
// our cloud); removing the photo also deletes its file.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QToolButton>
#include <functional>
#include <optional>

class QPushButton;

namespace bc::shell {

class UserMenu : public QToolButton {
    Q_OBJECT
public:
    static inline const QString kPhotoPathKey = QStringLiteral("user_profile_photo_path");
    static inline const QString kPhotoKey = QStringLiteral("user_profile_photo");

    explicit UserMenu(QWidget *parent = nullptr);

    void setDisplayName(const QString &name);
    // Picks a new photo and answers its stored path (none when cancelled). Without it the popover
    // offers no upload.
    void setPhotoPicker(std::function<std::optional<QString>()> picker);
    // Removes a file (the host's file bridge in the program; plain removal when unset).
    void setFileRemover(std::function<void(const QString &path)> remover);

    // Reads the stored photo path again and shows it, or the initials.
    void reloadPhoto();
    bool hasPhoto() const { return !photo_.isNull(); }
    QString photoPath() const { return photoPath_; }

    void openPopover();
    QFrame *popover() const { return popover_; }
    void uploadPhoto();
    void removePhoto();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString name_;
    QString photoPath_;
    QPixmap photo_;
    std::function<std::optional<QString>()> picker_;
    std::function<void(const QString &)> remover_;
    QPointer<QFrame> popover_;
    bool picking_ = false;
};

} // namespace bc::shell
