// The sidebar: header with the user menu, the navigation rail and the procedures panel.
#pragma once

#include <QWidget>

namespace bc::store { class StoreServices; }

namespace bc::shell {

class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(store::StoreServices &services, QWidget *parent = nullptr);
};

} // namespace bc::shell
