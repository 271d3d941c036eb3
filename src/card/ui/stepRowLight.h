// A step row in its usual form: drawn in one widget; the handle, position box, comment button and
// action buttons are real controls only while the pointer or the focus is on the row.
#pragma once

#include "card/ui/liveRow.h"
#include "store/state.h"

#include <QHash>
#include <QTextLayout>

namespace bc::card {

class StepRowHost;

// The sizes a drawn step row copies from the real controls, measured once per tab so both forms of
// a row line up and a row keeps its height when its controls appear.
struct StepRowMetrics {
    int boxHeight = 0;   // the position box
    int buttonHeight = 0;
    int buttonExtra = 0; // a tool button's width beyond its glyph
    int commentHeight = 0;
    int lineHeight = 0;
    int handleWidth = 0;
    QHash<QString, int> glyphWidth; // the action glyphs in the row's font
    QSize tag;                      // the "critical" tag
};

class StepRowLight : public LiveRow {
public:
    StepRowLight(StepRowHost *host, int index, store::Rec<db::ProcedureStep> step, bool allowed, bool handle,
                 int numberWidth, const StepRowMetrics &metrics, QString lockHolder, QWidget *parent);

protected:
    struct Geometry {
        QRect handle, number, text, tag, comment;
        QList<QRect> actions;
        int height = 0;
    };
    struct Wrapped {
        int width = -1;
        int height = 0;
    };

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int rowHeight(int width) const override { return geometryAt(width).height; }
    QList<QWidget *> buildControls() override;
    void placeControls() override;
    void paintEvent(QPaintEvent *) override;
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dragMoveEvent(QDragMoveEvent *e) override;
    void dragLeaveEvent(QDragLeaveEvent *) override;
    void dropEvent(QDropEvent *e) override;

private:
    QStringList glyphs() const;
    Geometry geometryAt(int width) const;
    Geometry computeGeometry(int width) const;
    int textHeight(int width) const;
    const QTextLayout &layoutFor(int width) const;
    void prepare(QTextLayout &layout) const;
    static int layOut(QTextLayout &layout, qreal width, int *lines = nullptr, qreal *natural = nullptr);
    void ensureOneLine() const;
    Wrapped laidOutAt(int width, bool toDraw = false) const;
    void paintFrame(QPainter &p);
    void paintIdleControls(QPainter &p, const Geometry &g);
    void paintNumber(QPainter &p, const Geometry &g);
    void paintTextAndTag(QPainter &p, const Geometry &g);
    void outline(bool on);

    StepRowHost *host_;
    int index_;
    store::Rec<db::ProcedureStep> step_;
    bool allowed_;
    bool handle_;
    int numberWidth_;
    StepRowMetrics m_;
    QString lockHolder_;
    bool outlined_ = false;
    mutable int cachedWidth_ = -1;
    mutable Geometry cached_;
    mutable QTextLayout oneLine_;   // the text on one line of unlimited width
    mutable int oneLineHeight_ = -1;
    mutable int oneLineWidth_ = -1; // its natural width: every width from here up shows one line
    mutable QTextLayout wrapped_;   // the text at the last narrower width laid out
    mutable int wrappedWidth_ = -1;
    mutable int wrappedHeight_ = 0;
    mutable QList<Wrapped> heights_; // heights at the last few narrower widths
    mutable int hintWidth_ = -1;
};

} // namespace bc::card
