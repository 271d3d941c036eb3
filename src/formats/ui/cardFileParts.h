// The pieces both file dialogs (surgeon profiles, procedure templates) are drawn with: buttons,
// labels, the red error box, the two large choice buttons of the first screen and the close cross.
#pragma once

#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace bc::formats::cardui {

QPushButton *button(const QString &text, int looks);
QLabel *label(const QString &text, const QString &style = {}, QWidget *parent = nullptr);
// The red box an error shows in.
QFrame *errorBox(const QString &text, QWidget *parent);
// A box of a tone ("success" or "danger") holding a text.
QFrame *toneBox(const QString &tone, QWidget *content, QWidget *parent);
// A large button: an icon, a title (its accessible name) and a line under it.
QPushButton *choiceButton(const QString &icon, const QString &title, const QString &description, QWidget *parent);
// The "✕" that closes a dialog, kept in the top right corner of the dialog's card.
QToolButton *cornerCross(QFrame *card);
// "Export complete" / "Import complete" with its lines below.
QWidget *doneBody(const QString &heading, const QString &lines);

} // namespace bc::formats::cardui
