// The root's own screens: the loading placeholder, the database error screen and the plain pages that
// stand in for screens other parts of the program provide.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QLabel;

namespace bc::shell {

// Colour token of the current theme.
QString themeToken(const char *name);
// A style sheet whose "{--token}" places take the current theme's values, again at each theme switch
// (restyleThemed).
void setThemedStyle(QWidget *widget, const QString &styleTemplate);
// Applies the themed style sheets of the widget and everything in it for the current theme.
void restyleThemed(QWidget *root);

// Placeholder bars of a page that is loading: a title bar, then a two-column grid of four cards.
class LoadingSkeleton : public QWidget {
    Q_OBJECT
public:
    explicit LoadingSkeleton(QWidget *parent = nullptr);
};

// "Database failed to load" with the reason and "Retry".
class DbErrorScreen : public QWidget {
    Q_OBJECT
public:
    explicit DbErrorScreen(std::function<void()> onRetry, QWidget *parent = nullptr);
    void setReason(const QString &reason);

private:
    QLabel *reason_ = nullptr;
};

// A centred title and text, with an optional button.
class PlaceholderScreen : public QWidget {
    Q_OBJECT
public:
    PlaceholderScreen(const QString &title, const QString &text, QWidget *parent = nullptr);
    // Adds a button under the text.
    void addButton(const QString &label, std::function<void()> onClick);
};

} // namespace bc::shell
