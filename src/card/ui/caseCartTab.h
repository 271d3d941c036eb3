// The Case Cart tab: the instruments of the surgeon's card in two columns, renamed in place, removed
// after a confirmation and added from the row at the bottom.
#pragma once

#include "card/ui/listTab.h"

#include <QLineEdit>

class QGridLayout;
class QLabel;

namespace bc::card {

// Sizes of the real row controls and fonts, for the drawn rows.
struct InstrumentRowMetrics {
    QSize button;
    int lineHeight = 0;
    int smallLineHeight = 0;
    int dotWidth = 0;
    QSize tag; // the "custom" tag
};

class CaseCartTab : public ListTab {
    Q_OBJECT
public:
    explicit CaseCartTab(const CardGroups &services, QWidget *parent = nullptr);

    static const QString kChangedWhileTyping;

    QLineEdit *addBox() const { return addInputs().value(0); }
    QLineEdit *renameBox() const { return rowInputs().value(0); }
    void startRename(int index);
    bool saveRename() { return saveEdit(); }
    void cancelRename() { cancelEdit(); }

protected:
    std::shared_ptr<const void> listIn(const store::StoreState &s) const override { return s.instruments; }
    int recordCount(const store::StoreState &s) const override { return int(s.instruments->size()); }
    ListRecord record(const store::StoreState &s, int index) const override;
    workspaces::LockedList lockedList() const override { return workspaces::LockedList::Instruments; }
    QWidget *makeRow(const store::StoreState &s, int index, const QString &holder) override;
    QWidget *makeEditRow(const store::StoreState &s, int index) override;
    store::ActionResult addRecord(const QStringList &values) override;
    store::ActionResult updateRecord(qint64 id, const QJsonObject &changed) override;
    void removeRecord(qint64 id) override;
    QLayout *makeRowsLayout(QWidget *host) override;
    void placeRow(QWidget *row, int index) override;
    int editedRow(const store::StoreState &s, qint64 id, int lastIndex) const override;
    void buildExtras(QVBoxLayout *section) override;

private:
    QWidget *lockedRow(const db::CardInstrument &ins, const QString &holder);
    QList<QWidget *> makeRowButtons(QWidget *row, int index, const db::CardInstrument &ins);
    const InstrumentRowMetrics &rowMetrics();
    InstrumentRowMetrics metrics_;
};

// "total_knee" -> "Total knee".
QString categoryLabel(const QString &category);

} // namespace bc::card
