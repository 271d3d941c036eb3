// A plain page: a centred title and text, with an optional button; stands in for screens not built yet.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace bc::widgets {

class PlaceholderScreen : public QWidget {
    Q_OBJECT
public:
    PlaceholderScreen(const QString &title, const QString &text, QWidget *parent = nullptr);
    // Adds a button under the text.
    void addButton(const QString &label, std::function<void()> onClick);
};

} // namespace bc::widgets
