// The card's OR view: a large-print, read-only quick reference for the operating table (procedure and
// indications, positioning and draping, the steps as a checklist with its progress and the TXA
// record, the post-op plan). Ticks and TXA taps change only the store's OR session; nothing here
// writes the card.
#pragma once

#include "card/ui/cardGroups.h"

#include <QAbstractButton>
#include <QWidget>
#include <memory>

class QLabel;

namespace bc::card {

// One step of the checklist, drawn in one widget: the tick box, the number, the text with its
// "CRITICAL" tag and "★", and the step's note. Only the tick box and the text take a click.
class OrStepRow : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        int numberWidth = 0;
        bool narrow = false;
    };
    OrStepRow(int index, store::Rec<db::ProcedureStep> step, Look look, QWidget *parent = nullptr);

    int index() const { return index_; }
    const store::Rec<db::ProcedureStep> &step() const { return step_; }
    // The pictures shown under the row (owned; none: no strip).
    void setStrip(QWidget *strip);
    QWidget *strip() const { return strip_; }
    void setTicked(bool ticked);
    bool ticked() const { return ticked_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // Where the parts sit at a width (for tests and the hit test).
    struct Geometry {
        QRect tick, number, text, note;
        QList<QRect> textLines; // the wrapped text's lines
        QRect tags;             // "CRITICAL" and "★" after the text
        int stripTop = 0;
        int height = 0;
    };
    Geometry geometryAt(int width) const;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    bool hitButton(const QPoint &pos) const override;
    void nextCheckState() override {}

private:
    Geometry computeGeometry(int width) const;
    int index_;
    store::Rec<db::ProcedureStep> step_;
    Look look_;
    bool ticked_ = false;
    QWidget *strip_ = nullptr;
    mutable int cachedWidth_ = -1;
    mutable Geometry cached_;
};

class OrViewPrivate;

class OrView : public QWidget {
    Q_OBJECT
public:
    explicit OrView(const CardGroups &groups, QWidget *parent = nullptr);
    ~OrView() override;

    static constexpr int kMaxWidth = 860;
    static constexpr int kNarrowMaxWidth = 767;
    static constexpr int kPictureHeight = 96;

    // For tests and the walk.
    QLabel *progressText() const;
    QLabel *percentText() const;
    QList<OrStepRow *> stepRows() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<OrViewPrivate> d;
};

} // namespace bc::card
