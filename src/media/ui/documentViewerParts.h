// Pieces both document viewers draw: the opening and failure states (a spinner with its text, or a
// title with the reason), a note's popover, and the size of every dialog that shows a document.
#pragma once

#include <QFrame>
#include <QHash>
#include <QList>
#include <QSize>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace bc::media {

// 95 % of the window's width and 95 % of its height.
QSize DOCUMENT_MODAL_SIZE(QSize window);

// "Rendering PDF…" with a turning arc, or a failure title with its reason.
class DocumentStatus : public QWidget {
    Q_OBJECT
public:
    explicit DocumentStatus(QWidget *parent = nullptr);
    void showBusy(const QString &text);
    void showFailure(const QString &title, const QString &reason);
    QString title() const;
    QString reason() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *title_;
    QLabel *reason_;
    QTimer *turn_;
    int angle_ = 0;
    bool busy_ = false;
};

// A note's text field with delete, "Cancel" and "Save". Escape cancels, Ctrl+Enter saves.
class NotePopover : public QFrame {
    Q_OBJECT
public:
    explicit NotePopover(QWidget *parent = nullptr);
    void openFor(qint64 id, const QString &text, QPoint at);
    qint64 noteId() const { return id_; }
    QString text() const;
    QPlainTextEdit *field() const { return field_; }
    QPushButton *saveButton() const { return save_; }
    QPushButton *cancelButton() const { return cancel_; }
    QPushButton *deleteButton() const { return delete_; }

signals:
    void saveRequested(qint64 id, const QString &text);
    void cancelRequested(qint64 id, const QString &text);
    void deleteRequested(qint64 id);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    qint64 id_ = 0;
    QPlainTextEdit *field_;
    QPushButton *delete_;
    QPushButton *cancel_;
    QPushButton *save_;
};

// A flat toolbar button of a document viewer, named and hinted by name.
QPushButton *documentBarButton(const QString &text, const QString &name, QWidget *parent, bool checkable = false);

// The markup row both viewers share: the tools (cursor, highlight, underline, strikethrough, note),
// the colour swatches, and undo and redo. The viewers differ only in how a text mark and a note are
// placed, which the two hints say.
struct MarkupToolbar {
    QWidget *bar = nullptr;
    QHBoxLayout *row = nullptr;
    QHash<QString, QPushButton *> tools;
    QWidget *palette = nullptr;
    QList<QPushButton *> swatches;
    QPushButton *undo = nullptr;
    QPushButton *redo = nullptr;
};
struct MarkupHints {
    QString select; // after the tool's name: how a text mark is made
    QString note;   // the note tool's whole hint
};
MarkupToolbar buildMarkupToolbar(QWidget *parent, int leftMargin, const MarkupHints &hints,
                                 const std::function<void(const QString &tool)> &onTool,
                                 const std::function<void(const QString &color)> &onColor);

} // namespace bc::media
