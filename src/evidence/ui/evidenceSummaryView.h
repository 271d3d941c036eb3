// An AI evidence summary as the rail shows it: headings, bullets and paragraphs with their bold runs,
// the level of evidence as a badge, and small gaps for empty lines. Every text is shown as text.
#pragma once

#include <QWidget>

class QLabel;

namespace bc::evidence {

class EvidenceSummaryText : public QWidget {
public:
    explicit EvidenceSummaryText(QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return text_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QString text_;
    QLabel *label_ = nullptr;
};

} // namespace bc::evidence
