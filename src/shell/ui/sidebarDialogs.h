// The sidebar's small dialogs on the shared dialog frame: delete, rename, group, move to specialty,
// and a one-line text prompt. Each covers the window, closes on a click outside its card (and on
// Escape), and deletes itself when closed.
#pragma once

#include "widgets/dialogShell.h"

#include <QPair>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::shell {

class SidebarDialog : public widgets::DialogShell {
    Q_OBJECT
public:
    SidebarDialog(QWidget *window, const QString &objectName, const QString &title, int maxWidth = 420);
    void close();
    bool isClosed() const { return closed_; }

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    bool closed_ = false;
};

// "Delete <kind>": the question, "Cancel" and a red "Delete" that closes and calls onDelete.
class DeleteDialog : public SidebarDialog {
    Q_OBJECT
public:
    // Where the count stands with the procedures the cloud holds: not asked, being asked (a note
    // says so and Delete waits), counted, or unknown because the cloud could not be read (a note
    // says only this device's procedures are counted).
    enum class CloudCount { NotAsked, Checking, Counted, Unknown };

    DeleteDialog(QWidget *window, const QString &title, const QString &name, int procedureCount, std::function<void()> onDelete);
    // Shows another procedure count in the question.
    void setProcedureCount(int count);
    int procedureCount() const { return count_; }
    QString question() const;
    void setCloudCount(CloudCount state);
    CloudCount cloudCount() const { return cloud_; }
    // The note under the question; empty when there is none.
    QString cloudNote() const;

private:
    QString name_;
    int count_ = 0;
    CloudCount cloud_ = CloudCount::NotAsked;
    QLabel *text_ = nullptr;
    QLabel *note_ = nullptr;
    QPushButton *delete_ = nullptr;
};

// A text box with the current value and a confirming button. apply gets the trimmed text and answers
// whether the dialog closes. With allowBlank false a blank text closes without calling apply.
class TextEditDialog : public SidebarDialog {
    Q_OBJECT
public:
    struct Props {
        QString objectName;
        QString title;
        QString prompt;
        QString value;
        QString placeholder;
        QString confirmLabel = QStringLiteral("OK");
        bool allowBlank = false;
    };
    TextEditDialog(QWidget *window, const Props &props, std::function<bool(const QString &trimmed)> apply);
    QLineEdit *edit() const { return edit_; }
    void confirm();

private:
    Props props_;
    std::function<bool(const QString &)> apply_;
    QLineEdit *edit_ = nullptr;
};

// "Move to Specialty": one button per specialty (the current one disabled, " (current)").
class MoveDialog : public SidebarDialog {
    Q_OBJECT
public:
    MoveDialog(QWidget *window, const QString &procedureName, const QList<QPair<QString, QString>> &specialties,
               const QString &currentId, std::function<void(const QString &specialtyId)> apply);
};

} // namespace bc::shell
