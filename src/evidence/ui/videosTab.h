// The card's Videos tab: a search over everything below; the recommended videos of the reference
// data (technique videos five at a time, talks in full); the video files every surgeon uploaded for
// the procedure, each playable inline, one at a time; and the procedure's shared list of video links
// (YouTube links play in a window of their own, every other link opens outside the program). The
// whole tab takes dropped video files. Edits and removals of links re-find the entry in the list the
// store holds now, so a list changed on another device is never written over blindly.
#pragma once

#include "card/ui/cardBody.h"
#include "evidence/videoLinks.h"
#include "media/mediaIntake.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace bc::evidence {

class VideoActions;
class VideoPlayer;
class VideosTabPrivate;

struct VideosTabHooks {
    // The recommended videos of a procedure name (none: the section never shows).
    RecommendedVideoSource recommended;
    // Plays a YouTube link in a window of its own (none: links have no "▶ Play").
    std::function<void(const QString &url, const QString &title)> openVideoWindow;
    // The video picker (default: the program's "Video Files" picker).
    std::function<QCoro::Task<std::optional<media::PickedLocalFile>>()> pickVideo;
};

class VideosTab : public card::CardBody {
    Q_OBJECT
public:
    static const QString kChangedWhileEditing;
    static const QString kChangedNotRemoved;

    VideosTab(const card::CardGroups &services, VideoActions &videos, VideosTabHooks hooks, QWidget *parent = nullptr);
    ~VideosTab() override;

    QLineEdit *searchBox() const;
    QLineEdit *linkUrlBox() const;
    QLineEdit *linkTitleBox() const;
    QPushButton *addLinkButton() const;
    QLabel *linkProblem() const;
    QPushButton *uploadButton() const;
    QPushButton *recommendedToggle() const;
    QWidget *recommendedSection() const;
    QWidget *emptyState() const;
    // What the lists show now: recommended titles ("technique" then "talks"), upload file names and
    // link titles (the url when untitled).
    QStringList recommendedTitles() const;
    QStringList uploadNames() const;
    QStringList linkNames() const;
    // The line under the uploads or links when nothing is listed ("" while rows show).
    QString uploadsEmptyText() const;
    QString linksEmptyText() const;
    // The inline player (null when nothing plays) and the file it plays.
    VideoPlayer *player() const;
    qint64 playingId() const;

    // The controls' work, as their buttons run it.
    void playUpload(qint64 mediaId);
    void removeUpload(qint64 mediaId);
    void addFiles(const QList<media::DroppedFile> &files);
    void addLink();
    void startEdit(int index);
    void removeLink(int index);
    // The open link editor's parts (null while nothing is being edited).
    QLineEdit *editTitleBox() const;
    QLineEdit *editUrlBox() const;
    QPushButton *editSaveButton() const;
    QPushButton *editCancelButton() const;
    // The recommended list has arrived (it is read off the GUI thread).
    bool recommendedLoaded() const;

signals:
    void recommendedArrived();

private:
    std::unique_ptr<VideosTabPrivate> d;
};

} // namespace bc::evidence
