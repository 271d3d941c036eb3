// The procedure card screen: surgeon row, tab bar and the active tab's body.
#pragma once

#include <QWidget>

namespace bc::store { class StoreServices; }

namespace bc::card {

class CardScreen : public QWidget {
    Q_OBJECT
public:
    explicit CardScreen(store::StoreServices &services, QWidget *parent = nullptr);
};

} // namespace bc::card
