// The Implants tab: the implants table with its row editor (saved when focus leaves the row, with
// only the changed fields), the add row, and the technique guides.
#pragma once

#include "card/ui/cardBody.h"

#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <optional>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::card {

class ImplantRowLight;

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

class ImplantsTab : public CardBody {
    Q_OBJECT
public:
    explicit ImplantsTab(store::StoreServices &services, QWidget *parent = nullptr);
    ~ImplantsTab() override;

    static const QString kChangedWhileTyping;

    // The row editor's inputs (name, size, detail), empty when no row is being edited.
    QList<QLineEdit *> rowInputs() const;
    QList<QLineEdit *> addInputs() const { return {addName_, addSize_, addDetail_}; }
    QLabel *notice() const { return notice_; }
    void startEdit(int index);
    bool saveEdit();
    void cancelEdit();

protected:
    // Hooks for the technique guides (built on top of the table).
    QVBoxLayout *sectionLayout() const { return sectionLayout_; }

private:
    struct Edit {
        qint64 id = 0;
        ImplantValues remembered;
        ImplantValues typed;
    };
    void scheduleRows();
    void buildRows();
    void submitAdd();
    void onFocusChanged(QWidget *old, QWidget *now);
    QList<QWidget *> makeRowControls(QWidget *row, int index, const db::Implant &imp, const QString &holder);
    QSize buttonSize();
    QSize buttonSize_;

    friend class ImplantRowLight;

    store::List<db::Implant> shown_;
    store::List<store::PresenceEntry> shownPresence_;
    QVBoxLayout *sectionLayout_ = nullptr;
    QWidget *table_ = nullptr;
    QVBoxLayout *tableLayout_ = nullptr;
    QLabel *notice_ = nullptr;
    QLineEdit *addName_ = nullptr;
    QLineEdit *addSize_ = nullptr;
    QLineEdit *addDetail_ = nullptr;
    QList<QPointer<QLineEdit>> editInputs_;
    std::optional<Edit> edit_;
    bool scheduled_ = false;
    bool saving_ = false;
    int suppress_ = 0;
};

} // namespace bc::card
