// The Post-Op tab: the post-operative plan as seven named boxes, the protocol documents and the
// protocol notes. Typing changes the open card in memory (the autosave picks it up); leaving a box
// saves the whole plan.
#pragma once

#include "card/ui/cardBody.h"

#include <QHash>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace bc::card {

class PostOpTab : public CardBody {
    Q_OBJECT
public:
    // How long "✓ Saved" shows after a save.
    static constexpr int kSavedMs = 1500;
    // Windows narrower than this show the boxes in one column.
    static constexpr int kNarrowWidth = 768;

    PostOpTab(const CardGroups &services, QWidget *parent = nullptr);
    ~PostOpTab() override;

    QLineEdit *box(const QString &key) const { return boxes_.value(key); }
    QPlainTextEdit *notes() const { return notes_; }
    QLabel *savedMark() const { return saved_; }
    int columns() const { return columns_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void typed(const QString &key, const QString &text);
    void save();
    void refresh();
    void placeBoxes();
    void flashSaved();

    QHash<QString, QLineEdit *> boxes_;
    QList<QWidget *> cells_;
    QGridLayout *grid_ = nullptr;
    QPlainTextEdit *notes_ = nullptr;
    QLabel *saved_ = nullptr;
    int columns_ = 0;
    bool loading_ = false;
    // Typed since the last save: leaving a box saves only then.
    bool unsaved_ = false;
    bool saving_ = false;
    quint64 flashTimer_ = 0;
    bool flashArmed_ = false;
};

} // namespace bc::card
