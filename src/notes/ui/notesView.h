// The Notes screen: "No sections yet", the notes home, or the selected page.
#pragma once

#include "notes/ui/notePageView.h"

#include <QWidget>
#include <memory>

// Keeps three views in one stack and lets the store's state pick the visible one, while a save
// queue owned here collects the page view's edits.
class QStackedWidget;

namespace bc::notes {

class NoteSaveQueue;
class NotesHome;

class NotesView : public QWidget {
    Q_OBJECT
public:
    NotesView(NotesGroups groups, QWidget *parent = nullptr);
    ~NotesView() override;

    QWidget *emptyState() const { return empty_; }
    NotesHome *home() const { return home_; }
    NotePageView *pageView() const { return page_; }
    QWidget *current() const;
    NoteSaveQueue &saves() { return *saves_; }

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void showState();

    NotesGroups g_;
    // The page view refers to this queue, so the queue has to outlive it.
    std::unique_ptr<NoteSaveQueue> saves_;
    QStackedWidget *stack_ = nullptr;
    QWidget *empty_ = nullptr;
    NotesHome *home_ = nullptr;
    NotePageView *page_ = nullptr;
};

} // namespace bc::notes
