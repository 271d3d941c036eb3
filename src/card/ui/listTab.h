// A card tab that shows one list of the surgeon's card: a section with the list's rows, the notice
// shown when a row changed on another device while it was being edited, the row editor (only the
// changed fields are saved, and only over the values it started from), delete after a confirmation,
// and the add row. A list describes its fields and texts with a ListDescription and builds its own
// rows; the tab keeps them in step with the store.
#pragma once

#include "card/ui/cardBody.h"
#include "card/ui/fieldLock.h"

#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QStringList>
#include <limits>
#include <memory>
#include <optional>

class QLabel;
class QLayout;
class QToolButton;
class QVBoxLayout;

namespace bc::store { struct ActionResult; }

namespace bc::card {

// One field of a list's records, as the add row and the row editor show it.
struct ListField {
    QString key;            // the column, as the store's update takes it ("implant_name")
    QString addPlaceholder; // the add row's box
    QString addName;        // its accessible name
    int addStretch = 1;
    bool trimmed = false; // typed values are compared and saved without surrounding spaces
};

// What a list tab shows and says. The first field is required: a record is neither added nor saved
// without it.
struct ListDescription {
    QString title;              // the section
    QString changedWhileTyping; // the notice
    QString addButton;
    QList<ListField> fields;
    QString deleteQuestion; // "%1": the record's first field
    // Opening the editor on the row already being edited saves it first; else the editor starts
    // again from the stored values.
    bool reopenSaves = false;
    // Rows built at once; the rest follow, moreRows at a time, after the first ones are painted.
    int firstRows = std::numeric_limits<int>::max();
    int moreRows = 48;
};

// One record of a list as the tab handles it: its id and the values of the description's fields in
// order.
struct ListRecord {
    qint64 id = 0;
    QStringList values;
};

// The fields whose typed value differs from the remembered one, with the typed values (trimmed
// for a trimmed field).
QJsonObject changedListFields(const QList<ListField> &fields, const QStringList &remembered, const QStringList &typed);

class ListTab : public CardBody {
    Q_OBJECT
public:
    QLabel *notice() const { return notice_; }
    // The add row's inputs, in the fields' order.
    QList<QLineEdit *> addInputs() const { return addInputs_; }
    // The row editor's inputs, empty when no row is being edited.
    QList<QLineEdit *> rowInputs() const;
    // Opens the editor on row index (saving the one open on another row first); true when it opened.
    bool startEdit(int index);
    // True when editing ended.
    bool saveEdit();
    void cancelEdit();

protected:
    ListTab(const CardGroups &services, ListDescription list, QWidget *parent = nullptr);

    // Builds the section, the rows and the add row and follows the store from then on; the list's
    // constructor calls it.
    void build();

    // The list in the store; another handle than the one shown means the list changed.
    virtual std::shared_ptr<const void> listIn(const store::StoreState &s) const = 0;
    virtual int recordCount(const store::StoreState &s) const = 0;
    virtual ListRecord record(const store::StoreState &s, int index) const = 0;
    // The card list whose row locks the rows take (their lock fields name the rows' cloud identity).
    virtual workspaces::LockedList lockedList() const = 0;
    // A row that is not being edited; holder names the member editing it elsewhere (empty: none).
    virtual QWidget *makeRow(const store::StoreState &s, int index, const QString &holder) = 0;
    // The row being edited: its inputs come from editInput, its buttons from editButtons.
    virtual QWidget *makeEditRow(const store::StoreState &s, int index) = 0;
    virtual store::ActionResult addRecord(const QStringList &values) = 0;
    virtual store::ActionResult updateRecord(qint64 id, const QJsonObject &changed) = 0;
    virtual void removeRecord(qint64 id) = 0;

    // The layout of the rows (a column by default), and where a row goes in it.
    virtual QLayout *makeRowsLayout(QWidget *host);
    virtual void placeRow(QWidget *row, int index);
    // Called before the rows of a list are built, after the old ones left.
    virtual void beginRows(const store::StoreState &s);
    // Adds what goes under the add row in the section.
    virtual void buildExtras(QVBoxLayout *section);
    // The row the open editor sits on in the list now (-1: none): by default the edited record's row.
    virtual int editedRow(const store::StoreState &s, qint64 id, int lastIndex) const;

    // Pieces for the rows. An input of the row editor, showing and taking the typed value of a field.
    QLineEdit *editInput(QWidget *row, int field);
    // "✓" and "✕", which never take focus, so pressing them is not taken for leaving the row.
    QList<QToolButton *> editButtons(QWidget *row);
    QToolButton *editButton(QWidget *row, int index, const QString &title);
    QToolButton *deleteButton(QWidget *row, qint64 id, const QString &label);
    QLabel *lockChip(QWidget *row, const QString &holder);
    // The size of a row button, measured once, so drawn rows and the row being edited line up.
    QSize buttonSize();

    QWidget *rowsHost() const { return rowsHost_; }
    QLayout *rowsLayout() const { return rowsLayout_; }
    QWidget *sectionBody() const { return sectionBody_; }
    QVBoxLayout *sectionLayout() const { return sectionLayout_; }
    // True while the rows are rebuilt: inputs leaving then save nothing.
    bool suppressed() const { return suppress_ > 0; }
    bool editing() const { return bool(edit_); }

private:
    struct RowEdit {
        qint64 id = 0;
        int index = 0;
        QStringList remembered;
        QStringList typed;
    };
    void scheduleRows();
    void buildRows();
    void clearRows();
    void addRows(int howMany);
    void submitAdd();
    bool changedElsewhere(const QJsonObject &changed) const;
    QString lockFieldOf(const store::StoreState &s, int index) const;
    // The name of the member holding each row (empty: free).
    QStringList holderNames(const store::StoreState &s) const;
    QString holdersNow() const;

    const ListDescription list_;
    store::List<store::PresenceEntry> shownPresence_;
    std::shared_ptr<const void> shown_;
    QVBoxLayout *sectionLayout_ = nullptr;
    QWidget *sectionBody_ = nullptr;
    QWidget *rowsHost_ = nullptr;
    QLayout *rowsLayout_ = nullptr;
    QLabel *notice_ = nullptr;
    // The claim on the row being edited, and the clock that lets stale claims on other rows go.
    RowLock rowLock_{services_};
    LockClockWatch *lockWatch_ = nullptr;
    QList<QLineEdit *> addInputs_;
    QList<QPointer<QLineEdit>> editInputs_;
    std::optional<RowEdit> edit_;
    QSize buttonSize_;
    bool scheduled_ = false;
    bool saving_ = false;
    int suppress_ = 0;
    int generation_ = 0;
    int built_ = 0;
    int focusedInput_ = -1; // the editor input that had the focus when the rows were rebuilt
};

} // namespace bc::card
