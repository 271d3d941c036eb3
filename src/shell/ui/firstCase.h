// The first-case screen, shown once to a new account with an empty vault: six starter cards as chips,
// a search over the others, and "Skip for now". Choosing one installs that starter card (its
// specialty, the procedure, a surgeon "My attending" and the filled card) and opens it.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::shell {

struct FirstCaseHooks {
    // The approved starter-card names, sorted.
    std::function<QStringList()> starterCardNames;
    // Installs the card and opens it: false when nothing was added (no such card, or the vault already
    // holds a procedure or a surgeon); throws when the write fails.
    std::function<bool(const QString &procedureName, const QString &subspecialty)> installStarterCard;
};

class FirstCase : public QWidget {
    Q_OBJECT
public:
    FirstCase(FirstCaseHooks hooks, std::function<void()> onDone, QWidget *parent = nullptr);

    QList<QPushButton *> chips() const { return chips_; }
    QLineEdit *searchBox() const { return search_; }
    QStringList resultNames() const;
    QString errorText() const;
    bool opening() const;
    // Chooses a name as a chip or a result does; the card is installed on the next turn of the event loop.
    void choose(const QString &name);

private:
    void showResults();
    void install(const QString &name);

    FirstCaseHooks hooks_;
    std::function<void()> onDone_;
    QStringList names_;
    QWidget *body_ = nullptr;
    QLabel *opening_ = nullptr;
    QLabel *error_ = nullptr;
    QList<QPushButton *> chips_;
    QLineEdit *search_ = nullptr;
    QWidget *results_ = nullptr;
    QVBoxLayout *resultsCol_ = nullptr;
};

} // namespace bc::shell
