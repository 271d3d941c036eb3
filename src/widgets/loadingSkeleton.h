// Placeholder bars of a page that is loading.
#pragma once

#include <QWidget>

namespace bc::widgets {

// Placeholder bars of a page that is loading: a title bar, then a two-column grid of four cards.
class LoadingSkeleton : public QWidget {
    Q_OBJECT
public:
    explicit LoadingSkeleton(QWidget *parent = nullptr);
};

} // namespace bc::widgets
