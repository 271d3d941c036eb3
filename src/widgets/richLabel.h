// Rich text from outside the program (stored fields, imports, shares, pulls, reference notes) shown
// in a label. A label's text document cannot be replaced, and left to itself it reads any picture
// address as a local file, so the text is sanitised and every kept picture is turned into inline
// data from our own stores before the label sees it; nothing is left for the label to fetch.
#pragma once

#include <QString>

class QLabel;

namespace bc::widgets {

// The label-ready form of outside HTML: sanitised, each picture inline (data:) or dropped.
QString labelHtml(const QString &html);

// Shows outside HTML in the label as rich text, through labelHtml.
void setRichText(QLabel *label, const QString &html);

// A tooltip is a label Qt makes on its own, and a tooltip often holds an outside title: from now on
// every widget tooltip, and every list or table row's, that reads as rich text is shown through
// labelHtml. Call once
// the application exists; later calls do nothing.
void guardRichToolTips();

} // namespace bc::widgets
