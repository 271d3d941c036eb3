// The small widget builders the import wizard's steps share: themed labels and boxes, titled groups,
// text areas, buttons, and the scrolling page each step is built on.
#pragma once

#include <QString>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace bc::opreport::wizard {

// A colour or size of the current theme.
QString tok(const char *name);
// A count with thousands separators ("12,345").
QString grouped(qsizetype n);

// A word-wrapped, selectable label with an optional style.
QLabel *label(const QString &text, QWidget *parent, const QString &style = {});
QString mutedStyle();
// A coloured box with a border, from three theme tokens.
QString boxStyle(const char *bg, const char *border, const char *text);
// A bordered group with a title; body is set to the column to fill.
QFrame *group(const QString &title, QWidget *parent, QVBoxLayout **body);
// A text area rows lines high; Tab moves on rather than typing a tab.
QPlainTextEdit *textArea(const QString &value, int rows, const QString &name, QWidget *parent);
QPushButton *button(const QString &text, QWidget *parent, bool primary = false);
// Replaces the scroll area's page with a new one and returns its layout.
QVBoxLayout *freshPage(QScrollArea *area);
QScrollArea *scrollPage(QWidget *parent);

} // namespace bc::opreport::wizard
