// The researched catalogue's section of the Templates page: what it is, and one button that loads the
// whole catalogue through the load dialog. Only in the personal vault, never in the demo; the button
// waits for the list and for the page's own work to finish.
#pragma once

#include "demo/ui/researchedLoadDialog.h"

#include <QFrame>
#include <QPointer>

class QLabel;
class QPushButton;

namespace bc::store {
class Store;
}

namespace bc::demo {

struct ResearchedPanelPorts {
    std::function<QCoro::Task<QList<ResearchedCard>>()> listCards;
    ResearchedDialogPorts dialog;
};

class ResearchedCatalogPanel : public QFrame {
    Q_OBJECT
public:
    // window: where the load dialog opens.
    ResearchedCatalogPanel(store::Store &store, ResearchedPanelPorts ports, QWidget *window, QWidget *parent = nullptr);

    // The page is running work of its own: the button waits.
    void setBusy(bool busy);
    // Reads the catalogue again (when the panel appears and after the dialog closes).
    void list();

    QPushButton *loadButton() const { return load_; }
    QString warningText() const;
    QString failureText() const;
    ResearchedCatalogLoadDialog *dialog() const { return dialog_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();
    static QCoro::Task<void> runList(QPointer<ResearchedCatalogPanel> self, int generation);
    void refresh();
    void openDialog();

    store::Store &store_;
    ResearchedPanelPorts ports_;
    QPointer<QWidget> window_;
    QList<ResearchedCard> cards_;
    bool listed_ = false;
    bool busy_ = false;
    bool personal_ = true;
    int generation_ = 0;
    QLabel *icon_ = nullptr;
    QLabel *warning_ = nullptr;
    QLabel *failure_ = nullptr;
    QPushButton *load_ = nullptr;
    QPointer<ResearchedCatalogLoadDialog> dialog_;
};

} // namespace bc::demo
