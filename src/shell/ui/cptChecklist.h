// "Matched CPT Codes": one tick box per code offered for a new procedure's name, every one ticked when
// the codes change, hidden while there are none. The list scrolls beyond kCptListMaxHeight and each
// code's text wraps, so a narrow form keeps its width; a click on the text ticks its box too. The
// frame is styled by whoever holds it (object names cptBox, cptScroll, cptRows, cptLabel).
#pragma once

#include "shell/ui/sidebar.h" // CptSuggestion

#include <QFrame>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <vector>

class QCheckBox;
class QScrollArea;
class QVBoxLayout;

namespace bc::shell {

// The codes the curated CPT reference offers for a new procedure's name.
std::vector<CptSuggestion> catalogueCptSuggestions(const QString &procedureName);

// The matched codes scroll beyond this height.
inline constexpr int kCptListMaxHeight = 140;

class CptChecklist : public QFrame {
    Q_OBJECT
public:
    explicit CptChecklist(QWidget *parent = nullptr);

    // Shows these codes, each ticked ("<code> — <name>").
    void setCodes(const std::vector<CptSuggestion> &codes);
    // The ticked codes as {code, name} objects, in the order shown.
    QJsonArray tickedCodes() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QScrollArea *scroll_ = nullptr;
    QVBoxLayout *rows_ = nullptr;
    QList<QPair<QCheckBox *, CptSuggestion>> checks_;
};

} // namespace bc::shell
