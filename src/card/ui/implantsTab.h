// The Implants tab: the implants table with its row editor (saved when focus leaves the row, with
// only the changed fields), the add row, and the technique guides.
#pragma once

#include "card/ui/listTab.h"

#include <QJsonObject>
#include <QLineEdit>

class QLabel;
class QVBoxLayout;

namespace bc::card {

// implant_name, size and detail, each an empty text when missing.
struct ImplantValues {
    QString implant_name;
    QString size;
    QString detail;
    bool operator==(const ImplantValues &) const = default;
};
ImplantValues normaliseImplant(const db::Implant &implant);
// The fields whose typed value differs from the remembered one, as typed.
QJsonObject changedImplantFields(const ImplantValues &remembered, const ImplantValues &typed);

class ImplantsTab : public ListTab {
    Q_OBJECT
public:
    explicit ImplantsTab(const CardGroups &services, QWidget *parent = nullptr);
    ~ImplantsTab() override;

    static const QString kChangedWhileTyping;

protected:
    std::shared_ptr<const void> listIn(const store::StoreState &s) const override { return s.implants; }
    int recordCount(const store::StoreState &s) const override { return int(s.implants->size()); }
    ListRecord record(const store::StoreState &s, int index) const override;
    workspaces::LockedList lockedList() const override { return workspaces::LockedList::Implants; }
    QWidget *makeRow(const store::StoreState &s, int index, const QString &holder) override;
    QWidget *makeEditRow(const store::StoreState &s, int index) override;
    store::ActionResult addRecord(const QStringList &values) override;
    store::ActionResult updateRecord(qint64 id, const QJsonObject &changed) override;
    void removeRecord(qint64 id) override;
    void placeRow(QWidget *row, int index) override;
    void beginRows(const store::StoreState &s) override;
    void buildExtras(QVBoxLayout *section) override;

private:
    void onFocusChanged(QWidget *old, QWidget *now);
    QList<QWidget *> makeRowControls(QWidget *row, int index, const db::Implant &imp, const QString &holder);
    int actionWidth() { return 2 * buttonSize().width() + 4; }
};

} // namespace bc::card
