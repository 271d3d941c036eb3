// The favourites page: the starred cards, each opening its procedure with its surgeon already chosen.
#pragma once

#include "store/state.h"

#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace bc::store {
class Store;
class NavigationActions;
} // namespace bc::store

namespace bc::shell {

class FavoritesPage : public QWidget {
    Q_OBJECT
public:
    using Open = std::function<void(const QString &procId, const store::OptText &surgeonId)>;
    FavoritesPage(store::Store &store, store::NavigationActions &nav, Open open, QWidget *parent = nullptr);

    // The count line ("" while there are none).
    QString countLine() const;
    QStringList rowNames() const; // each "<procedure>" or "<procedure>, <surgeon>"

private:
    void rebuild();

    store::Store &store_;
    store::NavigationActions &nav_;
    Open open_;
    QLabel *count_ = nullptr;
    QWidget *empty_ = nullptr;
    QWidget *rows_ = nullptr;
    QVBoxLayout *col_ = nullptr;
};

} // namespace bc::shell
