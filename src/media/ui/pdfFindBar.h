// The find bar of both document viewers: the query field, "<active>/<count>", previous, next and
// close. Enter goes to the next match, Shift+Enter to the previous one, Escape closes.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::media {

class PdfFindBar : public QWidget {
    Q_OBJECT
public:
    explicit PdfFindBar(QWidget *parent = nullptr);

    QString query() const;
    void setQuery(const QString &query);
    // activeIndex counts from 0; ignored without matches.
    void setMatches(int matchCount, int activeIndex);
    void focusQuery();
    QLineEdit *field() const { return field_; }
    QLabel *counter() const { return counter_; }

signals:
    void queryChanged(const QString &query);
    void next();
    void previous();
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *field_;
    QLabel *counter_;
    QPushButton *prev_;
    QPushButton *next_;
};

} // namespace bc::media
