// What's New: the notes of a list of releases over the window. The first release is shown open; the
// others sit under "Earlier releases", each opened or closed by a click on its row. "Got it", the
// close button, Escape and a click on the dimmed backdrop close it.
#pragma once

#include "settings/releaseNotes.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace bc::widgets {
class DialogShell;
}

namespace bc::settings {

class WhatsNewDialog : public QObject {
    Q_OBJECT
public:
    // Nothing is drawn for an empty list (null is returned and onClose is not called). onClose runs once
    // when the dialog closes.
    static WhatsNewDialog *open(QWidget *window, QList<ReleaseEntry> releases, std::function<void()> onClose = {});
    ~WhatsNewDialog() override;

    void close();
    widgets::DialogShell *frame() const;
    // The row of an earlier release ("v1.0.82"), or null.
    QPushButton *releaseRow(const QString &version) const;
    // Whether an earlier release's notes are shown.
    bool isReleaseOpen(const QString &version) const;

signals:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    WhatsNewDialog(QWidget *window, QList<ReleaseEntry> releases, std::function<void()> onClose);
    QWidget *buildBody();
    void addRows(qsizetype from, qsizetype to);
    void fitList();

    QWidget *window_;
    QList<ReleaseEntry> releases_;
    std::function<void()> onClose_;
    QPointer<widgets::DialogShell> frame_;
    QWidget *content_ = nullptr;
    QVBoxLayout *list_ = nullptr;
    QHash<QString, QPushButton *> rows_;
    QHash<QString, QWidget *> notes_;
    bool closed_ = false;
};

} // namespace bc::settings
