// The notes chooser of the Templates page: export whole sections, hand-picked pages, or everything, as
// one Word document. It closes after the export, whether it worked or not; the page reports a failure.
#pragma once

#include "db/records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bc::widgets {
class DialogShell;
}

namespace bc::formats {

class ExportNotesModal : public QObject {
    Q_OBJECT
public:
    enum class Mode { Choose, Sections, Pages };
    // Writes the chosen sections and pages; runs while "Exporting…" shows, then the chooser closes.
    using ExportRun = std::function<void(QList<db::NoteSection> sections, QList<db::NotePage> pages, std::function<void()> done)>;

    // Covers window until closed; deletes itself when closed.
    ExportNotesModal(QWidget *window, QList<db::NoteSection> sections, QList<db::NotePage> pages, ExportRun run);
    ~ExportNotesModal() override;

    Mode mode() const { return mode_; }
    QString subtitleText() const;
    // The button or check box whose text is text (none when absent).
    QPushButton *button(const QString &text) const;
    QCheckBox *checkBox(const QString &text) const;
    QStringList checkBoxTexts() const;
    QStringList labelTexts() const;
    QWidget *frame() const;
    void close();

signals:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show(Mode mode);
    void refresh();
    void exportChosen();
    QList<db::NotePage> pagesOf(const QString &sectionId) const;

    QList<db::NoteSection> sections_;
    QList<db::NotePage> pages_;
    ExportRun run_;
    Mode mode_ = Mode::Choose;
    QSet<QString> chosenSections_;
    QSet<QString> chosenPages_;
    bool exporting_ = false;
    QPointer<widgets::DialogShell> shell_;
    QLabel *subtitle_ = nullptr;
    QWidget *content_ = nullptr;
    QVBoxLayout *contentCol_ = nullptr;
    QHash<QString, QCheckBox *> sectionBoxes_;
    QHash<QString, QCheckBox *> pageBoxes_;
    QHash<QString, QPushButton *> sectionToggles_;
    QLabel *count_ = nullptr;
    QPushButton *allToggle_ = nullptr;
    QPushButton *export_ = nullptr;
    QList<QPushButton *> footer_;
};

} // namespace bc::formats
