// Rich-text field widgets: the always-editable area with its "Format Text" popover.
#pragma once

#include <QWidget>

namespace bc::card {

class RichTextArea : public QWidget {
    Q_OBJECT
public:
    explicit RichTextArea(QWidget *parent = nullptr);
    // The stored HTML fragment.
    QString html() const;
    void setHtml(const QString &html);
    void setPlaceholderText(const QString &text);
    void setReadOnly(bool readOnly);

signals:
    // The fragment after each edit.
    void htmlChanged(const QString &html);
    void editingFinished();
};

} // namespace bc::card
