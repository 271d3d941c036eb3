// The Pearls & Pitfalls tab: the card's tips and warnings in stored order, each with Edit and Delete,
// an inline editor, and the add row. Entries are found again by content before a delete or an edit
// is saved, so a list changed on another device meanwhile is never written over blindly.
#pragma once

#include "card/ui/cardBody.h"

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace bc::card {

class PearlsTabPrivate;

class PearlsTab : public CardBody {
    Q_OBJECT
public:
    static const QString kChangedNotDeleted;
    static const QString kChangedWhileTyping;

    PearlsTab(const CardGroups &services, QWidget *parent = nullptr);
    ~PearlsTab() override;

    QComboBox *addType() const;
    QLineEdit *addBox() const;
    QPushButton *addButton() const;
    // The rows shown, in list order (an entry being edited shows its editor instead).
    QList<QWidget *> rows() const;
    // "Edit" and "Delete" of the entry at index, as the buttons run them.
    void startEdit(int index);
    void deleteEntry(int index);
    // The open editor's parts; null while nothing is being edited.
    QComboBox *editType() const;
    QPlainTextEdit *editBox() const;
    QLabel *editNotice() const;
    QPushButton *editSaveButton() const;
    QPushButton *editCancelButton() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<PearlsTabPrivate> d;
};

} // namespace bc::card
