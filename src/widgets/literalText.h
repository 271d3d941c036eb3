// Text from the user's data shown on a button, check box, tab or menu entry: Qt reads a single "&"
// there as a keyboard mnemonic ("Foot & Ankle" would draw as "Foot _Ankle"), so each is doubled.
#pragma once

#include <QString>

namespace bc::widgets {

inline QString literalText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace bc::widgets
