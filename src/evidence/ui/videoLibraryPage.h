// A page of the video library: a procedure's recommended videos, uploaded video files (every
// surgeon's, one playing inline at a time) and video links, or a custom video section's files and
// links. Links are added and removed against the list the vault holds at that moment.
#pragma once

#include "evidence/ui/libraryGroups.h"
#include "media/mediaIntake.h"

#include <QWidget>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::evidence {

class VideoPlayer;
class VideoLibraryPagePrivate;

class VideoLibraryPage : public QWidget {
    Q_OBJECT
public:
    VideoLibraryPage(LibraryGroups groups, LibraryTarget target, QWidget *parent = nullptr);
    ~VideoLibraryPage() override;

    inline static const QString kChangedNotRemoved =
        QStringLiteral("This item changed on another device, so nothing was saved. Check it and try again.");

    const LibraryTarget &target() const;
    void reload();

    QLabel *heading() const;
    QPushButton *backButton() const;
    QPushButton *uploadButton() const;
    QLineEdit *linkUrlBox() const;
    QLineEdit *linkTitleBox() const;
    QPushButton *addLinkButton() const;
    QLabel *linkProblem() const;
    QStringList uploadNames() const;
    QStringList uploadMeta() const;
    QStringList linkNames() const;
    QStringList recommendedTitles() const;
    QString uploadsEmptyText() const;
    VideoPlayer *player() const;

    void addLink();
    void removeLink(int index);
    void playUpload(qint64 mediaId);
    void removeUpload(qint64 mediaId);
    void addFiles(const QList<media::DroppedFile> &files);

signals:
    void recommendedArrived();

private:
    std::unique_ptr<VideoLibraryPagePrivate> d;
};

} // namespace bc::evidence
