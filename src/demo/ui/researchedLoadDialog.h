// The dialog that loads researched cards: it checks which of the offered cards the vault already
// holds, asks, loads with a progress bar (Escape and the buttons off meanwhile), then tells the result
// with a retry of only the cards that failed.
#pragma once

#include "demo/researchedCatalog.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <qcoro/qcorotask.h>

class QLabel;
class QProgressBar;
class QPushButton;

namespace bc::widgets {
class DialogShell;
}

namespace bc::demo {

struct ResearchedDialogPorts {
    // A current fill index, or none when it cannot be had now.
    std::function<store::Rec<store::FillIndex>()> freshStars;
    // The offered cards the vault already holds by that index.
    std::function<QSet<QString>(const QList<ResearchedCard> &cards, const store::FillIndex &fill)> loadedCards;
    std::function<QCoro::Task<ResearchedLoadResult>(QStringList ids, std::function<void(int, int)> progress)> load;
    std::function<void()> setPending;   // the mark, while a load runs
    std::function<void()> clearPending;
    std::function<void()> refreshCatalog; // the lists again after a load (a failure is ignored)
};

class ResearchedCatalogLoadDialog : public QObject {
    Q_OBJECT
public:
    enum class Stage { Checking, CheckFailed, Asking, NothingToLoad, Working, Done };

    // Covers window until closed; deletes itself when closed (with window at the latest).
    ResearchedCatalogLoadDialog(QWidget *window, const QString &title, const QString &intro, QList<ResearchedCard> cards,
                                ResearchedDialogPorts ports, const QString &dismissLabel = QStringLiteral("Later"));
    ~ResearchedCatalogLoadDialog() override;

    Stage stage() const { return stage_; }
    QString titleText() const;
    QString bodyText() const;
    QList<QPushButton *> buttons() const { return buttons_; }
    QPushButton *button(const QString &text) const;
    QProgressBar *progress() const { return bar_; }

signals:
    void closed();

private:
    void check();
    QCoro::Task<void> run(QStringList ids);
    void close();
    void show(Stage stage, const QString &title, const QString &body, const QList<std::pair<QString, std::function<void()>>> &buttons);

    ResearchedDialogPorts ports_;
    QString title_;
    QString intro_;
    QString dismiss_;
    QList<ResearchedCard> cards_;
    Stage stage_ = Stage::Checking;
    int skipped_ = 0;
    QPointer<widgets::DialogShell> shell_;
    QLabel *body_ = nullptr;
    QLabel *subtitle_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QList<QPushButton *> buttons_;
};

} // namespace bc::demo
