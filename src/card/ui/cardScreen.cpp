#include "card/ui/cardScreen.h"

#include "store/services.h"

#include <QLabel>
#include <QVBoxLayout>

namespace bc::card {

CardScreen::CardScreen(store::StoreServices &, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Procedure"), this));
    layout->addStretch();
    setAccessibleName(tr("Procedure card"));
}

} // namespace bc::card
