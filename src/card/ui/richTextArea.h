// Rich-text field widgets: the display-then-edit field and the always-editable area with its
// "Format Text" popover. Both hold the stored HTML fragment.
#pragma once

#include <QWidget>
#include <functional>

namespace bc::card {

// Display state with "Edit"; editing state with "Save changes" / "Cancel".
class RichTextField : public QWidget {
    Q_OBJECT
public:
    // Answers whether the value was saved; false keeps the editor open with the typed text.
    using SaveFn = std::function<bool(const QString &html)>;

    explicit RichTextField(QWidget *parent = nullptr);
    void setValue(const QString &html);
    QString value() const;
    void setOnSave(SaveFn onSave);
    void setPlaceholder(const QString &text);
    // Names the field for the edit lock.
    void setLockTarget(const QString &entity, const QString &entityId, const QString &field);

private:
    QString value_;
    SaveFn onSave_;
};

class RichTextArea : public QWidget {
    Q_OBJECT
public:
    explicit RichTextArea(QWidget *parent = nullptr);
    // The stored HTML fragment.
    QString html() const;
    void setHtml(const QString &html);
    void setPlaceholderText(const QString &text);
    void setReadOnly(bool readOnly);
    // Minimum height is rows × 22 px.
    void setRows(int rows);

signals:
    // After every input and every popover command (onChange).
    void htmlChanged(const QString &html);
    // When the area loses focus (onBlur).
    void focusLeft(const QString &html);
};

} // namespace bc::card
