// The "Research & AI" panel: a slide-over child of the main window with a light backdrop (a click
// closes it) and, on the right edge, the chat with the assistant about the open card. It shows and
// hides itself as the store's aiPanelOpen says. In the demo it shows a note instead of the chat.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace bc::store {
class NavigationActions;
class Store;
} // namespace bc::store

namespace bc::evidence {

class AssistantActions;

struct AssistantGroups {
    store::Store &store;
    store::NavigationActions &nav;
    AssistantActions &assistant;
};

struct AssistantPanelHooks {
    // The demo: the note and its sign-up link instead of the chat.
    bool demo = false;
    std::function<void()> openSignUp;
};

class AssistantPanel : public QWidget {
    Q_OBJECT
public:
    explicit AssistantPanel(AssistantGroups groups, AssistantPanelHooks hooks = {}, QWidget *parent = nullptr);
    ~AssistantPanel() override;

    // The panel on the right edge (the rest is backdrop).
    QWidget *panel() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Private;
    std::unique_ptr<Private> d_;
};

} // namespace bc::evidence
