#include "card/ui/richTextArea.h"

#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

namespace bc::card {

// Interim forms until the fragment reader and writer land: plain text in and out.
RichTextField::RichTextField(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(this));
}

void RichTextField::setValue(const QString &html)
{
    value_ = html;
    findChild<QLabel *>()->setText(html);
}

QString RichTextField::value() const
{
    return value_;
}

void RichTextField::setOnSave(SaveFn onSave)
{
    onSave_ = std::move(onSave);
}

void RichTextField::setPlaceholder(const QString &) {}

void RichTextField::setLockTarget(const QString &, const QString &, const QString &) {}

RichTextArea::RichTextArea(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *edit = new QTextEdit(this);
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

void RichTextArea::setRows(int rows)
{
    setMinimumHeight(rows * 22);
}

} // namespace bc::card
