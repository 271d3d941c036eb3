// A type-to-filter select. Closed, it shows the chosen option's label (else the empty label or the
// placeholder) with a "×" that clears the choice, or a "▾". A click opens it, and so do Enter, Space and
// Arrow-down on the focused box; open, a "Type to search…" field filters the options by their label
// (ignoring case) in a list at most 220 pixels high, with the empty choice first when there is one, or
// "No matches". Arrow keys move the highlight, Enter picks it, Escape closes it without closing the
// dialog around it; a pick or a press outside closes it too, and the typed text is cleared. Assistive
// tools meet it as a drop-down: its "show menu" or "press" action opens it, the open list is its last
// child, and a row's "toggle" picks that row.
#pragma once

#include <QFrame>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QToolButton;

namespace bc::widgets {

struct SelectOption {
    QString value;
    QString label;
};

class SearchableSelect : public QFrame {
    Q_OBJECT
public:
    explicit SearchableSelect(QWidget *parent = nullptr);
    ~SearchableSelect() override;

    void setOptions(const QList<SelectOption> &options);
    // The chosen value; empty: none.
    void setValue(const QString &value);
    QString value() const { return value_; }
    void setPlaceholder(const QString &placeholder);
    // The choice of no value offered first in the list (none: not offered).
    void setEmptyLabel(const std::optional<QString> &label);
    // Called with the value the user picked or cleared (empty: none); not called by setValue.
    void setOnChange(std::function<void(const QString &value)> onChange) { onChange_ = std::move(onChange); }

    // What the closed box shows.
    QString shownText() const;
    bool isOpen() const;
    void open();
    void close();
    // The open list's parts (for tests).
    QLineEdit *searchField() const { return search_; }
    QListWidget *list() const { return list_; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshBox();
    void refill();
    void pickRow(int row);
    void choose(const QString &value);
    void moveHighlight(int by);
    void highlightRow(int row);

    QList<SelectOption> options_;
    QString value_;
    QString placeholder_;
    std::optional<QString> emptyLabel_;
    std::function<void(const QString &)> onChange_;
    QLabel *text_ = nullptr;
    QToolButton *end_ = nullptr;
    QFrame *popup_ = nullptr;
    QLineEdit *search_ = nullptr;
    QListWidget *list_ = nullptr;
    QLabel *noMatches_ = nullptr;
    // Set while the select empties its list, so only a selection from outside picks.
    bool highlighting_ = false;
};

} // namespace bc::widgets
