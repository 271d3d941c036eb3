// The Case Cart tab: the instruments of the surgeon's card in two columns, renamed in place, removed
// after a confirmation and added from the row at the bottom.
#pragma once

#include "card/ui/cardBody.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <optional>

class QGridLayout;
class QLabel;
class QLineEdit;

namespace bc::card {

class InstrumentRowLight;

// Sizes of the real row controls and fonts, for the drawn rows.
struct InstrumentRowMetrics {
    QSize button;
    int lineHeight = 0;
    int smallLineHeight = 0;
    int dotWidth = 0;
    QSize tag; // the "custom" tag
};

class CaseCartTab : public CardBody {
    Q_OBJECT
public:
    explicit CaseCartTab(store::StoreServices &services, QWidget *parent = nullptr);

    static const QString kChangedWhileTyping;

    QLineEdit *addBox() const { return addBox_; }
    QLineEdit *renameBox() const { return renameBox_; }
    QLabel *notice() const { return notice_; }
    void startRename(int index);
    bool saveRename();
    void cancelRename();

private:
    struct Rename {
        qint64 id = 0;
        int index = 0;
        QString remembered;
        QString draft;
    };
    void scheduleRows();
    void buildRows();
    void addRows(int howMany);
    void submitAdd();
    QList<QWidget *> makeRowButtons(QWidget *row, int index, const db::CardInstrument &ins);
    const InstrumentRowMetrics &rowMetrics();
    InstrumentRowMetrics metrics_;

    friend class InstrumentRowLight;

    store::List<db::CardInstrument> shown_;
    store::List<store::PresenceEntry> shownPresence_;
    QWidget *grid_ = nullptr;
    QGridLayout *gridLayout_ = nullptr;
    QLineEdit *addBox_ = nullptr;
    QLabel *notice_ = nullptr;
    QPointer<QLineEdit> renameBox_;
    std::optional<Rename> rename_;
    bool scheduled_ = false;
    bool saving_ = false;
    int suppress_ = 0;
    static constexpr int kFirstRows = 16;
    static constexpr int kMoreRows = 48;
    int generation_ = 0;
    int built_ = 0;
    bool restoreFocus_ = false;
};

// "total_knee" -> "Total knee".
QString categoryLabel(const QString &category);

} // namespace bc::card
