#include "shell/ui/sidebar.h"

#include "store/services.h"

#include <QLabel>
#include <QVBoxLayout>

namespace bc::shell {

Sidebar::Sidebar(store::StoreServices &, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Procedures"), this));
    layout->addStretch();
    setAccessibleName(tr("Sidebar"));
}

} // namespace bc::shell
