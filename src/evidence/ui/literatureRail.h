// The literature rail: a 28 px strip at the right edge of the shell that opens into a search panel
// (300 px, 400 px while results show or requests run; a full sheet on narrow windows). It searches
// PubMed and asks the chosen AI for an evidence summary, offers the history and the quick-reference
// queries while idle, and adds articles to the open procedure's references.
//
// It lies over the whole window as a slide-over panel does, but takes mouse input only where the rail
// is drawn.
#pragma once

#include "evidence/literatureSearch.h"

#include <QWidget>
#include <memory>

class QLineEdit;
class QPushButton;

namespace bc::store {
class Store;
}

namespace bc::evidence {

class LiteratureActions;

class LiteratureRail : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int railWidth READ railWidth WRITE setRailWidth)
public:
    // claude: the Claude summary; without it only Gemini is offered.
    LiteratureRail(store::Store &store, LiteratureActions &actions, ClaudeSummary claude, QWidget *parent = nullptr);
    ~LiteratureRail() override;

    bool isOpen() const;
    void setOpen(bool open);
    // Searches the query as Go does.
    void searchFor(const QString &query);
    LiteratureSearch &search();

    // Parts for tests.
    QWidget *panel() const;
    QLineEdit *searchBox() const;
    // The rail's width the animation is heading for.
    int targetWidth() const;
    // The rail's drawn width (animated).
    int railWidth() const;
    void setRailWidth(int width);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Private;
    std::unique_ptr<Private> d_;
};

} // namespace bc::evidence
