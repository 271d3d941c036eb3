// A one-line surgeon chooser with a filter: the box shows the chosen surgeon (placeholder
// "— Any surgeon —"); focus, a click or typing opens a list under it (or above it when there is no
// room below) that offers "— Any surgeon —" and the surgeons whose name holds the typed text. A press
// on an option chooses it; a press outside or Escape closes the list, and closing forgets the filter.
#pragma once

#include "store/state.h"

#include <QLineEdit>
#include <QPointer>
#include <vector>

class QListWidget;

namespace bc::shell {

class SurgeonCombobox : public QLineEdit {
    Q_OBJECT
public:
    explicit SurgeonCombobox(QWidget *parent = nullptr);
    ~SurgeonCombobox() override;

    void setSurgeons(std::vector<store::Rec<db::Surgeon>> surgeons);
    void setChosen(const store::OptText &surgeonId);
    store::OptText chosen() const { return chosen_; }

    void openList();
    void closeList();
    bool listOpen() const;
    // The list (while open: its rows are "— Any surgeon —", then the matches or "No surgeons found").
    QListWidget *list() const { return list_; }

signals:
    // Empty: "— Any surgeon —".
    void chosenChanged(const QString &surgeonId);

protected:
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fillList();
    void placeList();
    void choose(const store::OptText &surgeonId);
    void showChosen();
    void watchAncestors(bool on);

    std::vector<store::Rec<db::Surgeon>> surgeons_;
    store::OptText chosen_;
    QListWidget *list_ = nullptr;
    std::vector<QPointer<QObject>> watched_;
};

} // namespace bc::shell
