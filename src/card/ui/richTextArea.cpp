#include "card/ui/richTextArea.h"

#include <QTextEdit>
#include <QVBoxLayout>

namespace bc::card {

// Interim: a plain QTextEdit until the fragment reader and writer land.
RichTextArea::RichTextArea(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *edit = new QTextEdit(this);
    edit->setObjectName(QStringLiteral("richTextAreaEdit"));
    layout->addWidget(edit);
    connect(edit, &QTextEdit::textChanged, this, [this, edit] { emit htmlChanged(edit->toPlainText()); });
}

QString RichTextArea::html() const
{
    return findChild<QTextEdit *>()->toPlainText();
}

void RichTextArea::setHtml(const QString &html)
{
    findChild<QTextEdit *>()->setPlainText(html);
}

void RichTextArea::setPlaceholderText(const QString &text)
{
    findChild<QTextEdit *>()->setPlaceholderText(text);
}

void RichTextArea::setReadOnly(bool readOnly)
{
    findChild<QTextEdit *>()->setReadOnly(readOnly);
}

} // namespace bc::card
