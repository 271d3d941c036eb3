// The operative note of the steps tab: the note as text with Preview and Edit Note, and its editor
// (built the first time the note is opened), which saves on Save Note or when it loses focus, and
// keeps the typed text when the note changed on another device meanwhile.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QEvent;
class QLabel;
class QObject;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace bc::store {
class CardActions;
class SaveActions;
class Store;
} // namespace bc::store

namespace bc::card {

class StepsTab;

class OperativeNote {
public:
    // Builds the note's view into `into`, its widgets children of tab; commitsSuppressed tells when
    // the tab is rebuilding its rows, when the editor losing focus saves nothing.
    OperativeNote(StepsTab *tab, store::Store &store, store::CardActions &card, store::SaveActions &save,
                  QVBoxLayout *into, std::function<bool()> commitsSuppressed);
    ~OperativeNote();
    OperativeNote(const OperativeNote &) = delete;
    OperativeNote &operator=(const OperativeNote &) = delete;

    // Shows the note as the store holds it now.
    void refresh();
    // The tab's event filter hands the note's events here. True when the editor lost focus (the note
    // was saved); the pointer reaching the note text makes it selectable.
    bool filterEvent(QObject *watched, QEvent *event);

private:
    void build(QVBoxLayout *into);
    void showPreview();
    void ensureEditor();
    void open();
    void save(bool explicitSave);
    bool write(const QString &draft);
    void flashSaved();

    StepsTab *tab_;
    store::Store &store_;
    store::CardActions &card_;
    store::SaveActions &save_;
    std::function<bool()> commitsSuppressed_;
    QWidget *view_ = nullptr;
    QWidget *edit_ = nullptr;
    QVBoxLayout *into_ = nullptr;
    QLabel *text_ = nullptr;
    QLabel *saved_ = nullptr;
    QLabel *notice_ = nullptr;
    QPushButton *preview_ = nullptr;
    QPlainTextEdit *box_ = nullptr;
    bool open_ = false;
    QString base_;
    std::optional<QString> warnedRemote_;
    bool saving_ = false;
    quint64 flashTimer_ = 0;
    bool flashArmed_ = false;
};

} // namespace bc::card
