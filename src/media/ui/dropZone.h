// Files dropped on a widget: the one drop-zone helper (accept list, one or many files, disabled), and
// the overlay shown over a zone while a drag is over it.
#pragma once

#include "media/mediaIntake.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>

namespace bc::media {

struct DropZoneOptions {
    QStringList accept;  // extensions; empty takes every file
    bool multiple = true;
    std::function<void(QList<DroppedFile>)> onFiles;
    // Called at most once per drop with what could not be taken (wrong type, unreadable).
    std::function<void(QString)> onReject;
    std::function<void(bool over)> onOverChanged;
};

// Whether a point (in the zone's coordinates) lies on a zone of that size, its edges included.
bool onZone(const QSize &zone, const QPoint &point);

class DropZone : public QObject {
    Q_OBJECT
public:
    // Makes zone accept drops of local files until this helper goes (it is a child of the zone).
    DropZone(QWidget *zone, DropZoneOptions options);

    void setDisabled(bool disabled);
    bool isDisabled() const { return disabled_; }
    bool isOver() const { return over_; }
    // Takes the files at these local paths as a drop on the zone does: each is read by the host, in
    // order; an unreadable one is reported and the others go on.
    void dropPaths(const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setOver(bool over);
    QWidget *zone_;
    DropZoneOptions options_;
    bool disabled_ = false;
    bool over_ = false;
};

// A layer over the whole zone while a drag is over it: dashed accent border, translucent fill, a
// download arrow and the label. It takes no pointer events.
class DropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit DropOverlay(QWidget *zone, const QString &label = QStringLiteral("Drop to add"));
    void setShown(bool shown);
    QString label() const { return label_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString label_;
};

} // namespace bc::media
