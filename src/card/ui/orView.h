// The card's OR view: a large-print, read-only quick reference for the operating table (procedure and
// indications, positioning and draping, the steps as a checklist with its progress and the TXA
// record, the post-op plan). Ticks and TXA taps change only the store's OR session; nothing here
// writes the card.
#pragma once

#include "card/ui/cardGroups.h"

#include <QAbstractButton>
#include <QFont>
#include <QTextLayout>
#include <QWidget>
#include <memory>

class QLabel;

namespace bc::card {

// A plain text laid out in lines of a width, shaped as seldom as can be: its natural width is
// measured once, and every width from there up shows it on one line without laying it out again.
class WrappedText {
public:
    void set(const QString &text, const QFont &font);
    bool isEmpty() const { return text_.isEmpty(); }
    // The lines' rectangles from (0, 0) at that width (never empty).
    const QList<QRectF> &linesAt(qreal width) const;
    // Draws the text with its first line's top left at origin.
    void draw(QPainter &p, QPointF origin, qreal width, bool struck) const;

private:
    bool oneLine(qreal width) const;
    QString text_;
    QFont font_;
    mutable qreal natural_ = -1;
    mutable qreal width_ = -1;
    mutable QList<QRectF> lines_;
};

// The fonts and sizes every row of one checklist shares, measured once.
struct OrRowLook;

// One step of the checklist, drawn in one widget: the tick box, the number, the text with its
// "CRITICAL" tag and "★", and the step's note. Only the tick box and the text take a click.
class OrStepRow : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        int numberWidth = 0;
        std::shared_ptr<const OrRowLook> shared;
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

private:
    Geometry computeGeometry(int width) const;
    int index_;
    store::Rec<db::ProcedureStep> step_;
    Look look_;
    bool ticked_ = false;
    QWidget *strip_ = nullptr;
    WrappedText text_;
    WrappedText note_;
    mutable int cachedWidth_ = -1;
    mutable Geometry cached_;
};

// The checklist's progress: "<ticked> / <total> steps complete", the percentage (in the success
// colour at 100) and a bar filled to it. Drawn in one widget of a fixed height, so a tick repaints
// it without laying the view out again.
class OrProgressBox : public QWidget {
    Q_OBJECT
public:
    explicit OrProgressBox(QWidget *parent = nullptr);
    void setProgress(int ticked, int total, int percent);
    QString countText() const;
    QString percentText() const;
    bool done() const { return percent_ >= 100; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int ticked_ = 0;
    int total_ = 0;
    int percent_ = 0;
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
    OrProgressBox *progress() const;
    // The rows built so far (the rows below the first screenful follow on the next turns).
    QList<OrStepRow *> stepRows() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    std::unique_ptr<OrViewPrivate> d;
};

} // namespace bc::card
