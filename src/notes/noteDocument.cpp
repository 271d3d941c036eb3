/*
 * Converts a note between its JSON tree and a QTextDocument, and keeps the look of the text in
 * step with its marks. Reader walks the JSON and writes blocks, lists and tables at a cursor,
 * storing in custom format properties what Qt's own formats do not hold. On the way back
 * frameContent feeds the blocks to Builder, which rebuilds the nesting with a stack, and a table
 * cell goes through frameContent again. applyMarkLook derives fonts and colours from the mark
 * properties, so it has to run after marks change. adoptImportedFormats brings foreign rich text
 * to the same properties.
 */
#include "notes/noteDocument.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPalette>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <optional>

namespace bc::notes {

namespace {

// U+2028 breaks a line without ending the block, so a hard break stays inside its paragraph and
// the lines of a code block stay one block.
const QChar kHardBreak(0x2028);
// The character that stands in the text for a picture; the picture's data sits in that character's
// format.
const QChar kObject(QChar::ObjectReplacementCharacter);
// Stored in the same property as the BlockKindValue numbers, so it has to stay different from all
// of them.
constexpr int kPlaceholderBlock = 3; // the empty block Qt keeps in front of a leading table
constexpr int kQuoteIndentPx = 24;

QString s(const char *text) { return QString::fromLatin1(text); }

// Attributes travel as one compact JSON string in a format property, so those that the editor has
// no use for still come back on saving.
QString attrsText(const QJsonObject &attrs) { return QString::fromUtf8(QJsonDocument(attrs).toJson(QJsonDocument::Compact)); }

QJsonObject attrsOf(const QTextFormat &f)
{
    // A format without stored attributes gives an empty object, and so does text that does not
    // parse, so callers can add keys without a check.
    if (!f.hasProperty(prop::RawAttrs))
        return {};
    return QJsonDocument::fromJson(f.stringProperty(prop::RawAttrs).toUtf8()).object();
}

QString alignName(Qt::Alignment a)
{
    // The flags are tested in turn and left is what remains, so AlignLeft with AlignAbsolute gives
    // "left" as well.
    if (a & Qt::AlignHCenter)
        return s("center");
    if (a & Qt::AlignJustify)
        return s("justify");
    if (a & Qt::AlignRight)
        return s("right");
    return s("left");
}

std::optional<Qt::Alignment> alignFrom(const QJsonValue &v)
{
    // A missing, null or unknown value gives no alignment at all, which leaves the block's
    // alignment property unset. AlignAbsolute keeps left and right from being swapped in
    // right-to-left text.
    const QString a = v.toString();
    if (a == u"left")
        return Qt::AlignLeft | Qt::AlignAbsolute;
    if (a == u"center")
        return Qt::AlignHCenter;
    if (a == u"right")
        return Qt::AlignRight | Qt::AlignAbsolute;
    if (a == u"justify")
        return Qt::AlignJustify;
    return std::nullopt;
}

// ---- JSON to document ------------------------------------------------------------------------

struct ListRun {
    QTextListFormat format;
    // Null until the first item's first block creates the list; the blocks of later items are
    // added to it.
    QTextList *list = nullptr;
    // 1 for an outermost list, 2 for a list inside one of its items. It doubles as Qt's list
    // indent, which Builder compares to find the nesting again.
    int level = 0;
    bool task = false;
};

// Where the next block belongs. It is passed by reference so that siblings see a flag the first
// block cleared, while quotes and list items work on a copy, so their depth ends with them.
struct Ctx {
    int quote = 0;
    int listLevel = 0;
    ListRun *run = nullptr;      // the list whose item is being written
    bool itemFirstBlock = false; // the next block opens a new item of run
    bool checked = false;
};

// Writes JSON nodes into the document at one moving cursor. Block nodes go through newBlock, which
// applies the quote and list context; inline nodes are then inserted into the block just opened.
class Reader {
public:
    explicit Reader(QTextDocument *doc) : cursor_(doc) {}

    void blocks(const QJsonArray &nodes, Ctx &ctx)
    {
        for (const QJsonValue &v : nodes)
            node(v.toObject(), ctx);
    }

    void startContainer() { pending_ = true; }

    QTextCursor cursor_;

private:
    void newBlock(QTextBlockFormat bf, Ctx &ctx, const QTextCharFormat &cf = {})
    {
        // The depth is what saving reads; the margin is only its look. Depth 2 gives a margin of
        // 48 pixels.
        if (ctx.quote > 0) {
            bf.setProperty(prop::QuoteDepth, ctx.quote);
            bf.setLeftMargin(kQuoteIndentPx * ctx.quote);
        }
        bf.setLineHeight(170, QTextBlockFormat::ProportionalHeight);
        // Inside a list a block either opens an item or continues one. Only the opening block
        // joins the Qt list, since each member of a QTextList is an item with its own bullet or
        // number.
        const bool openItem = ctx.run && ctx.itemFirstBlock;
        if (ctx.run && !openItem) {
            // A continuing block is not a list member, so the level is noted on it. Builder uses
            // it to put the block back into the right item.
            bf.setProperty(prop::ListContinuation, ctx.listLevel);
            bf.setIndent(ctx.listLevel);
        }
        if (openItem && ctx.run->task)
            bf.setMarker(ctx.checked ? QTextBlockFormat::MarkerType::Checked : QTextBlockFormat::MarkerType::Unchecked);
        // The empty block under the cursor is taken over. Inserting here instead would leave an
        // empty paragraph at the start of the document or cell, or after a table.
        if (pending_) {
            cursor_.setBlockFormat(bf);
            // Merged, not set: the first block's character format of a table cell holds the cell's
            // own format (spans, header, widths).
            cursor_.mergeBlockCharFormat(cf);
            pending_ = false;
        } else {
            cursor_.insertBlock(bf, cf);
        }
        if (openItem) {
            // createList makes the current block the first member. The other items join that same
            // list, so that they are numbered in one run and saved as one list.
            if (!ctx.run->list)
                ctx.run->list = cursor_.createList(ctx.run->format);
            else
                ctx.run->list->add(cursor_.block());
            ctx.itemFirstBlock = false;
        }
    }

    void node(const QJsonObject &n, Ctx &ctx)
    {
        const QString type = n.value(u"type").toString();
        const QJsonObject attrs = n.value(u"attrs").toObject();
        if (type == u"paragraph" || type == u"heading") {
            QTextBlockFormat bf;
            // The whole object is kept, even when empty. On saving, level and alignment are
            // written over it from the block's live format.
            if (n.contains(u"attrs"))
                bf.setProperty(prop::RawAttrs, attrsText(attrs));
            if (const auto a = alignFrom(attrs.value(u"textAlign")))
                bf.setAlignment(*a);
            int level = 0;
            if (type == u"heading") {
                // A missing or non-numeric level reads as 1, and others are held within 1 to 6: 0
                // becomes 1 and 9 becomes 6.
                level = qBound(1, attrs.value(u"level").toInt(1), 6);
                bf.setHeadingLevel(level);
            }
            newBlock(bf, ctx);
            inlines(n.value(u"content").toArray(), level, false);
        } else if (type == u"codeBlock") {
            QTextBlockFormat bf;
            bf.setProperty(prop::BlockKind, int(BlockKindValue::CodeBlock));
            if (n.contains(u"attrs"))
                bf.setProperty(prop::RawAttrs, attrsText(attrs));
            bf.setNonBreakableLines(true);
            newBlock(bf, ctx);
            inlines(n.value(u"content").toArray(), 0, true);
        } else if (type == u"horizontalRule") {
            QTextBlockFormat bf;
            bf.setProperty(prop::BlockKind, int(BlockKindValue::Rule));
            // This property makes Qt draw the line, while BlockKind is what saving looks at.
            bf.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
            newBlock(bf, ctx);
        } else if (type == u"localImage") {
            // A picture gets a block of its own, holding the single object character that carries
            // its format.
            newBlock(QTextBlockFormat(), ctx);
            cursor_.insertText(QString(kObject), imageFormat(attrs));
        } else if (type == u"blockquote") {
            // A copy, so that the extra depth ends with the quote.
            Ctx inner = ctx;
            inner.quote += 1;
            blocks(n.value(u"content").toArray(), inner);
            // If a block inside the quote opened the list item, that is handed back, so the next
            // sibling continues the item instead of starting another. A quote that wrote nothing
            // leaves the flag as it was.
            ctx.itemFirstBlock = inner.itemFirstBlock && ctx.itemFirstBlock;
        } else if (type == u"bulletList" || type == u"orderedList" || type == u"taskList") {
            list(n, type, ctx);
        } else if (type == u"table") {
            table(n, ctx);
        } else if (type == u"listItem" || type == u"taskItem") {
            // An item outside a list: its blocks stand alone.
            blocks(n.value(u"content").toArray(), ctx);
        } else if (type == u"text" || type == u"hardBreak") {
            // Inline content found where a block is expected gets a plain paragraph around it.
            newBlock(QTextBlockFormat(), ctx);
            inlines(QJsonArray{n}, 0, false);
        }
        // Unknown node types are left out: the editor cannot show them.
    }

    void list(const QJsonObject &n, const QString &type, Ctx &ctx)
    {
        // One run serves all items of this list. It lives on the stack and the contexts point to
        // it, so they must not outlast this call.
        ListRun run;
        run.level = ctx.listLevel + 1;
        run.task = type == u"taskList";
        run.format.setIndent(run.level);
        if (type == u"orderedList") {
            run.format.setStyle(QTextListFormat::ListDecimal);
            run.format.setProperty(prop::ListKind, int(ListKindValue::Ordered));
            // The first number is kept as a property for saving; a missing one counts as 1.
            run.format.setProperty(prop::ListStart, n.value(u"attrs").toObject().value(u"start").toInt(1));
        } else {
            run.format.setStyle(QTextListFormat::ListDisc);
            run.format.setProperty(prop::ListKind, int(run.task ? ListKindValue::Task : ListKindValue::Bullet));
        }
        if (n.contains(u"attrs"))
            run.format.setProperty(prop::RawAttrs, attrsText(n.value(u"attrs").toObject()));
        for (const QJsonValue &item : n.value(u"content").toArray()) {
            const QJsonObject io = item.toObject();
            // Each item starts from the surrounding context, so a list nested in one item cannot
            // change the run or level of the next item.
            Ctx inner = ctx;
            inner.run = &run;
            inner.listLevel = run.level;
            inner.itemFirstBlock = true;
            inner.checked = io.value(u"attrs").toObject().value(u"checked").toBool(false);
            QJsonArray content = io.value(u"content").toArray();
            // The first block is the one that joins the Qt list, so it has to be a paragraph. An
            // item that starts with a code block gets an empty paragraph in front, and the code
            // block becomes a continuation.
            if (content.isEmpty() || content.first().toObject().value(u"type").toString() != u"paragraph")
                content.prepend(QJsonObject{{s("type"), s("paragraph")}});
            blocks(content, inner);
        }
    }

    void table(const QJsonObject &n, Ctx &ctx)
    {
        // Works in three steps: the cells are placed on a grid, the Qt table is created and its
        // spans merged, then the cells are filled. The column count needed to create the table is
        // known only after the first step.
        const QJsonArray rows = n.value(u"content").toArray();
        if (rows.isEmpty())
            return;
        // Lay the cells on a grid, spans included.
        struct Placed {
            int row, col, rowspan, colspan;
            QJsonObject cell;
        };
        QList<Placed> placed;
        // Marks the grid places already covered, by a cell of the same row or by one reaching down
        // from above. A row's list grows as far as its cells do, so its length is the row's width.
        QList<QList<bool>> taken(rows.size());
        int cols = 0;
        for (int r = 0; r < rows.size(); ++r) {
            int c = 0;
            for (const QJsonValue &cv : rows[r].toObject().value(u"content").toArray()) {
                const QJsonObject cell = cv.toObject();
                const QJsonObject a = cell.value(u"attrs").toObject();
                // Spans are held to what the grid can take: in a table of 3 rows, a rowspan of 5
                // in the second row becomes 2.
                const int colspan = qBound(1, a.value(u"colspan").toInt(1), 100);
                const int rowspan = qBound(1, a.value(u"rowspan").toInt(1), int(rows.size()) - r);
                // Skips places covered from above. If the first row starts with a cell of rowspan
                // 2, the second row's first cell lands in column 1.
                while (c < taken[r].size() && taken[r][c])
                    ++c;
                placed.append({r, c, rowspan, colspan, cell});
                for (int rr = r; rr < r + rowspan; ++rr) {
                    while (taken[rr].size() < c + colspan)
                        taken[rr].append(false);
                    for (int cc = c; cc < c + colspan; ++cc)
                        taken[rr][cc] = true;
                }
                c += colspan;
            }
            // The widest row sets the column count; shorter rows end in empty cells.
            cols = std::max(cols, int(taken[r].size()));
        }
        // Rows without a single cell would ask for a table of no columns, so nothing is written.
        if (cols == 0)
            return;

        QTextTableFormat tf;
        tf.setBorder(1);
        tf.setBorderCollapse(true);
        tf.setCellPadding(6);
        tf.setCellSpacing(0);
        tf.setBorderBrush(QGuiApplication::palette().mid());
        tf.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        if (ctx.quote > 0)
            tf.setProperty(prop::QuoteDepth, ctx.quote);
        // Columns size themselves unless a cell gives a width. A spanning cell brings one number
        // per column: widths 120 and 80 on a cell in column 1 fix columns 1 and 2. A later cell
        // overrides an earlier one, and zero is skipped.
        QList<QTextLength> widths(cols, QTextLength(QTextLength::VariableLength, 0));
        for (const Placed &p : placed) {
            const QJsonArray cw = p.cell.value(u"attrs").toObject().value(u"colwidth").toArray();
            for (int i = 0; i < cw.size() && p.col + i < cols; ++i)
                if (cw[i].toInt() > 0)
                    widths[p.col + i] = QTextLength(QTextLength::FixedLength, cw[i].toInt());
        }
        tf.setColumnWidthConstraints(widths);

        if (pending_) {
            // Qt keeps a block in front of a table; it is marked so that it is not saved.
            QTextBlockFormat bf;
            bf.setProperty(prop::BlockKind, kPlaceholderBlock);
            cursor_.setBlockFormat(bf);
            pending_ = false;
        }
        QTextTable *t = cursor_.insertTable(int(rows.size()), cols, tf);
        // Merged while the cells are still empty, so there is no text for the merge to move.
        for (const Placed &p : placed)
            if (p.rowspan > 1 || p.colspan > 1)
                t->mergeCells(p.row, p.col, p.rowspan, std::min(p.colspan, cols - p.col));
        for (const Placed &p : placed) {
            QTextTableCell cell = t->cellAt(p.row, p.col);
            const QJsonObject a = p.cell.value(u"attrs").toObject();
            QTextTableCellFormat cf = cell.format().toTableCellFormat();
            cf.setProperty(prop::CellHeader, p.cell.value(u"type").toString() == u"tableHeader");
            if (p.cell.contains(u"attrs"))
                cf.setProperty(prop::RawAttrs, attrsText(a));
            // attrsText takes an object, so the array is wrapped under the key "w"; tableNode
            // unwraps it by the same key.
            if (a.value(u"colwidth").isArray())
                cf.setProperty(prop::CellColwidth, attrsText(QJsonObject{{s("w"), a.value(u"colwidth")}}));
            if (a.contains(u"align") && !a.value(u"align").isNull())
                cf.setProperty(prop::CellAlign, a.value(u"align").toString());
            if (p.cell.value(u"type").toString() == u"tableHeader")
                cf.setBackground(QGuiApplication::palette().alternateBase());
            cell.setFormat(cf);
            cursor_ = cell.firstCursorPosition();
            // A new cell already contains one empty block, which its first node takes over.
            pending_ = true;
            // A fresh context: the quote or list around the table does not reach into its cells,
            // just as saving starts a new Builder for each cell.
            Ctx inner;
            blocks(p.cell.value(u"content").toArray(), inner);
        }
        // Leaves the table for the block that Qt keeps behind it, and marks that block for reuse
        // by the next node.
        cursor_ = t->lastCursorPosition();
        cursor_.movePosition(QTextCursor::NextBlock);
        pending_ = true;
    }

    QTextCharFormat imageFormat(const QJsonObject &a)
    {
        QTextCharFormat f;
        f.setObjectType(LOCAL_IMAGE_OBJECT);
        f.setProperty(prop::ImageSrc, a.value(u"src").toString());
        f.setProperty(prop::ImageAlt, a.value(u"alt").toString());
        // Width and media id are stored only when present, because imageNode writes null for a
        // property that is not there. The id is kept as a variant, so a number stays a number and
        // a string a string.
        if (a.value(u"width").isDouble())
            f.setProperty(prop::ImageWidth, a.value(u"width").toInt());
        if (!a.value(u"mediaId").isNull() && !a.value(u"mediaId").isUndefined())
            f.setProperty(prop::ImageMediaId, a.value(u"mediaId").toVariant());
        return f;
    }

    void inlines(const QJsonArray &nodes, int headingLevel, bool code)
    {
        for (const QJsonValue &v : nodes) {
            const QJsonObject n = v.toObject();
            const QString type = n.value(u"type").toString();
            QTextCharFormat cf = markFormat(n.value(u"marks").toArray());
            // The marks alone do not show; this adds the visible look, which also depends on the
            // kind of block.
            applyMarkLook(cf, headingLevel, code);
            if (type == u"text") {
                QString text = n.value(u"text").toString();
                // insertText would start a new block at a newline, so none may reach it. In code
                // "a", newline, "b" becomes two lines of one block, elsewhere it becomes "a b".
                text.replace(u'\r', QString());
                text.replace(u'\n', code ? kHardBreak : QChar(u' '));
                cursor_.insertText(text, cf);
            } else if (type == u"hardBreak") {
                cursor_.insertText(QString(kHardBreak), cf);
            }
        }
    }

    static QTextCharFormat markFormat(const QJsonArray &marks)
    {
        // Sets only the mark properties and leaves fonts and colours to applyMarkLook. Marks of a
        // type not listed here are dropped.
        QTextCharFormat f;
        for (const QJsonValue &mv : marks) {
            const QJsonObject m = mv.toObject();
            const QString t = m.value(u"type").toString();
            const QJsonObject a = m.value(u"attrs").toObject();
            if (t == u"bold")
                f.setProperty(prop::Bold, true);
            else if (t == u"italic")
                f.setProperty(prop::Italic, true);
            else if (t == u"underline")
                f.setProperty(prop::Underline, true);
            else if (t == u"strike")
                f.setProperty(prop::Strike, true);
            else if (t == u"code")
                f.setProperty(prop::Code, true);
            else if (t == u"link") {
                f.setProperty(prop::LinkHref, a.value(u"href").toString());
                // A null attribute is treated like a missing one: it is not stored, and marksOf
                // fills in its fallback.
                const auto keep = [&](int id, const char *key) {
                    if (a.contains(QLatin1String(key)) && !a.value(QLatin1String(key)).isNull())
                        f.setProperty(id, a.value(QLatin1String(key)).toString());
                };
                keep(prop::LinkTarget, "target");
                keep(prop::LinkRel, "rel");
                keep(prop::LinkClass, "class");
                keep(prop::LinkTitle, "title");
            } else if (t == u"textStyle") {
                if (a.value(u"color").isString())
                    f.setProperty(prop::TextColor, a.value(u"color").toString());
            } else if (t == u"highlight") {
                // A highlight without a colour is stored as an empty string, because the
                // property's presence is the mark. It is shown in the default yellow and saved
                // again with a null colour.
                f.setProperty(prop::HighlightColor, a.value(u"color").isString() ? a.value(u"color").toString() : QString());
            }
        }
        return f;
    }

    // True while the cursor stands in a block that the next node has to take over instead of
    // inserting a new one: at the start, in a new cell and after a table.
    bool pending_ = true;
};

// ---- Document to JSON ------------------------------------------------------------------------

QJsonArray marksOf(const QTextCharFormat &f)
{
    // The order of the marks is fixed here, whatever it was in the loaded note. blockNodes
    // compares these arrays to join neighbouring runs, so equal formats have to give equal arrays.
    QJsonArray marks;
    const auto flag = [&](int id, const char *name) {
        if (f.boolProperty(id))
            marks.append(QJsonObject{{s("type"), s(name)}});
    };
    flag(prop::Bold, "bold");
    flag(prop::Italic, "italic");
    flag(prop::Strike, "strike");
    flag(prop::Underline, "underline");
    flag(prop::Code, "code");
    if (f.hasProperty(prop::LinkHref)) {
        const auto opt = [&](int id, const QJsonValue &fallback) -> QJsonValue {
            return f.hasProperty(id) ? QJsonValue(f.stringProperty(id)) : fallback;
        };
        marks.append(QJsonObject{{s("type"), s("link")},
                                 {s("attrs"), QJsonObject{{s("href"), f.stringProperty(prop::LinkHref)},
                                                          {s("target"), opt(prop::LinkTarget, s("_blank"))},
                                                          {s("rel"), opt(prop::LinkRel, s("noopener noreferrer nofollow"))},
                                                          {s("class"), opt(prop::LinkClass, QJsonValue::Null)},
                                                          {s("title"), opt(prop::LinkTitle, QJsonValue::Null)}}}});
    }
    if (f.hasProperty(prop::TextColor))
        marks.append(QJsonObject{{s("type"), s("textStyle")}, {s("attrs"), QJsonObject{{s("color"), f.stringProperty(prop::TextColor)}}}});
    if (f.hasProperty(prop::HighlightColor)) {
        const QString c = f.stringProperty(prop::HighlightColor);
        marks.append(QJsonObject{{s("type"), s("highlight")},
                                 {s("attrs"), QJsonObject{{s("color"), c.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(c)}}}});
    }
    return marks;
}

QJsonObject imageNode(const QTextCharFormat &f)
{
    QJsonObject a{{s("src"), f.stringProperty(prop::ImageSrc)},
                  {s("alt"), f.stringProperty(prop::ImageAlt)},
                  {s("width"), f.hasProperty(prop::ImageWidth) ? QJsonValue(f.intProperty(prop::ImageWidth)) : QJsonValue(QJsonValue::Null)},
                  {s("mediaId"), f.hasProperty(prop::ImageMediaId) ? QJsonValue::fromVariant(f.property(prop::ImageMediaId))
                                                                   : QJsonValue(QJsonValue::Null)}};
    return QJsonObject{{s("type"), s("localImage")}, {s("attrs"), a}};
}

bool isImage(const QTextCharFormat &f) { return f.objectType() == LOCAL_IMAGE_OBJECT; }

// The nodes of one block: normally one; a picture that ended up inside text splits it.
QList<QJsonObject> blockNodes(const QTextBlock &block)
{
    const QTextBlockFormat bf = block.blockFormat();
    const int kind = bf.intProperty(prop::BlockKind);
    if (kind == int(BlockKindValue::Rule))
        return {QJsonObject{{s("type"), s("horizontalRule")}}};

    // Type and attributes without content. It is copied for each piece when a picture splits the
    // block, so both halves of a split heading stay headings.
    QJsonObject shell;
    QJsonObject attrs = attrsOf(bf);
    const bool code = kind == int(BlockKindValue::CodeBlock);
    if (code) {
        shell[s("type")] = s("codeBlock");
        if (!attrs.contains(u"language"))
            attrs[s("language")] = QJsonValue::Null;
    } else {
        // The live format wins over the attributes stored at loading: a heading turned into a
        // paragraph loses its old level, and a paragraph made a heading gains one.
        const int level = bf.headingLevel();
        shell[s("type")] = level > 0 ? s("heading") : s("paragraph");
        if (level > 0)
            attrs[s("level")] = level;
        else
            attrs.remove(s("level"));
        // When the alignment property is gone, a stored textAlign is out of date and becomes null
        // instead of coming back.
        if (bf.hasProperty(QTextFormat::BlockAlignment))
            attrs[s("textAlign")] = alignName(bf.alignment());
        else if (attrs.contains(u"textAlign"))
            attrs[s("textAlign")] = QJsonValue::Null;
    }
    if (!attrs.isEmpty())
        shell[s("attrs")] = attrs;

    QList<QJsonObject> out;
    QJsonArray content;
    // Ends the current piece. Without text it has no content key at all, which is how an empty
    // paragraph is written.
    const auto flush = [&] {
        QJsonObject node = shell;
        if (!content.isEmpty())
            node[s("content")] = content;
        out.append(node);
        content = QJsonArray();
    };
    const auto appendText = [&](const QString &text, const QJsonArray &marks) {
        if (text.isEmpty())
            return;
        // Qt splits text wherever the formats differ, even if the marks are the same. Such runs
        // are joined again: "ab" and "cd", both just bold, become one node "abcd".
        if (!content.isEmpty()) {
            QJsonObject last = content.last().toObject();
            if (last.value(u"type").toString() == u"text" && last.value(u"marks").toArray() == marks) {
                last[s("text")] = last.value(u"text").toString() + text;
                content.replace(content.size() - 1, last);
                return;
            }
        }
        QJsonObject node{{s("type"), s("text")}, {s("text"), text}};
        if (!marks.isEmpty())
            node[s("marks")] = marks;
        content.append(node);
    };
    bool sawImage = false;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment frag = it.fragment();
        if (!frag.isValid())
            continue;
        const QTextCharFormat cf = frag.charFormat();
        const QString text = frag.text();
        if (isImage(cf)) {
            // Neighbouring pictures of equal format share one fragment, so each character stands
            // for one picture: a fragment of length 2 gives two nodes.
            for (qsizetype i = 0; i < text.size(); ++i) {
                // The text before the picture goes out first to keep the order. "a", picture, "b"
                // in one paragraph gives a paragraph, a picture and another paragraph.
                if (!content.isEmpty())
                    flush();
                out.append(imageNode(cf));
                sawImage = true;
            }
            continue;
        }
        const QJsonArray marks = code ? QJsonArray() : marksOf(cf);
        if (code) {
            QString t = text;
            // The reverse of what inlines does for code, so line breaks return as newlines within
            // one text node.
            t.replace(kHardBreak, QChar(u'\n'));
            t.remove(kObject);
            appendText(t, marks);
            continue;
        }
        qsizetype start = 0;
        // Runs one step past the end so that the text after the last break is written too. "ab",
        // break, "c" gives text, hardBreak, text. A stray object character ends a piece but leaves
        // no node.
        for (qsizetype i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == kHardBreak || text[i] == kObject) {
                appendText(text.mid(start, i - start), marks);
                if (i < text.size() && text[i] == kHardBreak)
                    content.append(QJsonObject{{s("type"), s("hardBreak")}});
                start = i + 1;
            }
        }
    }
    // A block holding nothing but a picture gives the picture alone, with no empty paragraph
    // behind it. A block with no content at all still gives its one empty node.
    if (!sawImage || !content.isEmpty())
        flush();
    return out;
}

// Rebuilds nested quotes, lists and items from a flat run of blocks. The stack holds the open
// containers from the root to the innermost; closing one moves its finished node into the
// container below. Blocks have to be added in document order, and finish comes last.
class Builder {
public:
    // The root stays on the stack for good, so the last element can be read without a check.
    Builder() { stack_.append(Container{}); }

    void addBlock(const QTextBlock &block)
    {
        const QTextBlockFormat bf = block.blockFormat();
        setQuotes(bf.intProperty(prop::QuoteDepth));
        const QList<QJsonObject> nodes = blockNodes(block);
        if (QTextList *list = block.textList()) {
            const int indent = list->format().indent();
            // If the block's list is still open, everything above it is closed and a new item
            // starts there. That is how an outer list goes on after a nested one.
            int at = -1;
            for (int i = 0; i < stack_.size(); ++i)
                if (stack_[i].list == list)
                    at = i;
            if (at >= 0) {
                while (stack_.size() > at + 1)
                    closeTop();
            } else {
                // For a new list, open lists at the same or a deeper indent are closed first. With
                // lists at 1 and 2 open, another list at 2 closes the second and nests in the open
                // item of the first.
                while (openLists() > 0) {
                    int inner = innermostList();
                    if (stack_[inner].indent < indent)
                        break;
                    while (stack_.size() > inner)
                        closeTop();
                }
                while (stack_.last().kind == Kind::List)
                    closeTop();
                stack_.append(listContainer(list, indent));
            }
            Container item;
            item.kind = Kind::Item;
            if (stack_.last().task) {
                item.type = s("taskItem");
                item.attrs = QJsonObject{{s("checked"), bf.marker() == QTextBlockFormat::MarkerType::Checked}};
            } else {
                item.type = s("listItem");
            }
            // The item stays open, so that continuation blocks and nested lists which follow still
            // land in it.
            stack_.append(item);
            append(nodes);
            return;
        }
        const int level = bf.intProperty(prop::ListContinuation);
        if (level > 0 && openLists() > 0) {
            // The level is cut to the lists that are open. With an item of level 2 open, a block
            // of level 1 closes that item and its list, and then stands in the outer item.
            const int target = std::min(level, openLists());
            while (openLists() > target || stack_.last().kind == Kind::List)
                closeTop();
            append(nodes);
            return;
        }
        closeLists();
        append(nodes);
    }

    void addNode(const QJsonObject &node, int quote)
    {
        // Used for tables, which end the open lists and stand directly in the quote or the root.
        setQuotes(quote);
        closeLists();
        append({node});
    }

    QJsonArray finish()
    {
        while (stack_.size() > 1)
            closeTop();
        return stack_.first().content;
    }

private:
    enum class Kind { Root, Quote, List, Item };
    struct Container {
        Kind kind = Kind::Root;
        QString type;
        QJsonObject attrs;
        QJsonArray content;
        // Identifies an open list by its Qt object, so two separate lists of the same kind and
        // indent are not run together.
        QTextList *list = nullptr;
        int indent = 0;
        bool task = false;
    };

    Container listContainer(QTextList *list, int indent)
    {
        Container c;
        c.kind = Kind::List;
        c.list = list;
        c.indent = indent;
        const QTextListFormat lf = list->format();
        ListKindValue kind;
        // A list that did not come from Reader may lack the kind, which is then judged by its
        // style: numbers, letters and Roman numerals count as ordered, the rest as bullets.
        if (lf.hasProperty(prop::ListKind))
            kind = ListKindValue(lf.intProperty(prop::ListKind));
        else
            kind = lf.style() == QTextListFormat::ListDecimal || lf.style() == QTextListFormat::ListLowerAlpha ||
                           lf.style() == QTextListFormat::ListUpperAlpha || lf.style() == QTextListFormat::ListLowerRoman ||
                           lf.style() == QTextListFormat::ListUpperRoman
                       ? ListKindValue::Ordered
                       : ListKindValue::Bullet;
        QJsonObject attrs = attrsOf(lf);
        switch (kind) {
        case ListKindValue::Ordered:
            c.type = s("orderedList");
            attrs[s("start")] = lf.hasProperty(prop::ListStart) ? lf.intProperty(prop::ListStart) : 1;
            break;
        case ListKindValue::Task:
            c.type = s("taskList");
            c.task = true;
            break;
        default:
            c.type = s("bulletList");
        }
        c.attrs = attrs;
        return c;
    }

    int openLists() const
    {
        int n = 0;
        for (const Container &c : stack_)
            n += c.kind == Kind::List;
        return n;
    }
    int innermostList() const
    {
        for (int i = int(stack_.size()) - 1; i >= 0; --i)
            if (stack_[i].kind == Kind::List)
                return i;
        return -1;
    }
    int quotes() const
    {
        int n = 0;
        for (const Container &c : stack_)
            n += c.kind == Kind::Quote;
        return n;
    }
    void closeLists()
    {
        // Stops at the nearest quote or at the root.
        while (stack_.last().kind == Kind::List || stack_.last().kind == Kind::Item)
            closeTop();
    }
    void setQuotes(int q)
    {
        if (q == quotes())
            return;
        // A change of depth ends the open lists first. The stack is therefore ordered as root,
        // quotes, then lists and items, and the quotes on top can be closed one by one.
        closeLists();
        while (quotes() > q)
            closeTop();
        while (quotes() < q) {
            Container c;
            c.kind = Kind::Quote;
            c.type = s("blockquote");
            stack_.append(c);
        }
    }
    void append(const QList<QJsonObject> &nodes)
    {
        for (const QJsonObject &n : nodes)
            stack_.last().content.append(n);
    }
    void closeTop()
    {
        // Must not be called on the root, as the finished node needs a container below to go into.
        Container c = stack_.takeLast();
        QJsonObject node{{s("type"), c.type}};
        if (!c.attrs.isEmpty())
            node[s("attrs")] = c.attrs;
        // An item has to hold at least one block.
        if (c.kind == Kind::Item && c.content.isEmpty())
            c.content.append(QJsonObject{{s("type"), s("paragraph")}});
        node[s("content")] = c.content;
        stack_.last().content.append(node);
    }

    QList<Container> stack_;
};

// Declared ahead because tables and frames call each other: a cell is read like a small document
// and may hold a table itself.
QJsonArray frameContent(QTextFrame::iterator it);

QJsonObject tableNode(QTextTable *t)
{
    QJsonArray rows;
    for (int r = 0; r < t->rows(); ++r) {
        QJsonArray cells;
        for (int c = 0; c < t->columns(); ++c) {
            const QTextTableCell cell = t->cellAt(r, c);
            // cellAt returns the same cell for every place it spans. Only its top left place is
            // used: a cell over columns 0 and 1 is met again at column 1, where its own column is
            // 0.
            if (cell.row() != r || cell.column() != c)
                continue;
            const QTextTableCellFormat cf = cell.format().toTableCellFormat();
            // The stored attributes are the base, and the spans are overwritten from the live
            // table.
            QJsonObject attrs = attrsOf(cf);
            attrs[s("colspan")] = cell.columnSpan();
            attrs[s("rowspan")] = cell.rowSpan();
            attrs[s("colwidth")] = cf.hasProperty(prop::CellColwidth)
                                       ? QJsonDocument::fromJson(cf.stringProperty(prop::CellColwidth).toUtf8()).object().value(u"w")
                                       : QJsonValue(QJsonValue::Null);
            if (cf.hasProperty(prop::CellAlign))
                attrs[s("align")] = cf.stringProperty(prop::CellAlign);
            QJsonArray content = frameContent(cell.begin());
            // A cell without blocks is written with one empty paragraph.
            if (content.isEmpty())
                content.append(QJsonObject{{s("type"), s("paragraph")}});
            cells.append(QJsonObject{{s("type"), cf.boolProperty(prop::CellHeader) ? s("tableHeader") : s("tableCell")},
                                     {s("attrs"), attrs},
                                     {s("content"), content}});
        }
        rows.append(QJsonObject{{s("type"), s("tableRow")}, {s("content"), cells}});
    }
    return QJsonObject{{s("type"), s("table")}, {s("content"), rows}};
}

QJsonArray frameContent(QTextFrame::iterator it)
{
    Builder b;
    for (; !it.atEnd(); ++it) {
        // The iterator stands either on a child frame or on a block, and a table is such a child
        // frame.
        if (QTextFrame *child = it.currentFrame()) {
            if (auto *t = qobject_cast<QTextTable *>(child))
                b.addNode(tableNode(t), t->format().intProperty(prop::QuoteDepth));
            continue;
        }
        const QTextBlock block = it.currentBlock();
        if (!block.isValid())
            continue;
        // The length counts the block's end mark, so 1 means empty. A placeholder that has been
        // typed into is saved like other blocks.
        if (block.blockFormat().intProperty(prop::BlockKind) == kPlaceholderBlock && block.length() <= 1)
            continue;
        b.addBlock(block);
    }
    return b.finish();
}

} // namespace

QJsonObject emptyNoteDocument()
{
    return QJsonObject{{s("type"), s("doc")}, {s("content"), QJsonArray{QJsonObject{{s("type"), s("paragraph")}}}}};
}

void noteDocToTextDocument(const QJsonObject &doc, QTextDocument *out)
{
    // Switching undo off empties the history, so loading cannot be undone into the previous note.
    // The former setting comes back at the end.
    const bool undo = out->isUndoRedoEnabled();
    out->setUndoRedoEnabled(false);
    out->clear();
    QTextCursor(out).setBlockFormat(QTextBlockFormat());
    Reader reader(out);
    reader.cursor_.beginEditBlock();
    Ctx ctx;
    QJsonArray content = doc.value(u"content").toArray();
    // An empty note still gets one paragraph, so that its block receives the usual format.
    if (content.isEmpty())
        content.append(QJsonObject{{s("type"), s("paragraph")}});
    reader.blocks(content, ctx);
    // The edit block belongs to the document, so it can be ended here although the cursor was
    // replaced while tables were filled.
    reader.cursor_.endEditBlock();
    out->setUndoRedoEnabled(undo);
    // Loading does not count as a change made by the user.
    out->setModified(false);
}

QJsonObject textDocumentToNoteDoc(const QTextDocument *doc)
{
    QJsonArray content = frameContent(doc->rootFrame()->begin());
    // A saved note ends in a paragraph: after a closing table, heading or list an empty one is
    // added. Once it is there, loading and saving again adds no second one.
    if (content.isEmpty() || content.last().toObject().value(u"type").toString() != u"paragraph")
        content.append(QJsonObject{{s("type"), s("paragraph")}});
    return QJsonObject{{s("type"), s("doc")}, {s("content"), content}};
}

int headingPixelSize(int level)
{
    // Levels 5 and 6 share the default of 15 pixels, as does any other number.
    switch (level) {
    case 1:
        return 26;
    case 2:
        return 21;
    case 3:
        return 18;
    case 4:
        return 16;
    default:
        return 15;
    }
}

void applyMarkLook(QTextCharFormat &f, int headingLevel, bool codeBlock)
{
    // Every visible property below is either set or cleared from the marks, so a format can be
    // passed through again after a mark was removed. A heading is bold by its look alone and gains
    // no Bold mark that would be saved.
    f.setFontWeight(f.boolProperty(prop::Bold) || headingLevel > 0 ? QFont::Bold : QFont::Normal);
    f.setFontItalic(f.boolProperty(prop::Italic));
    const bool link = f.hasProperty(prop::LinkHref);
    f.setFontUnderline(f.boolProperty(prop::Underline) || link);
    f.setFontStrikeOut(f.boolProperty(prop::Strike));
    if (f.boolProperty(prop::Code) || codeBlock) {
        f.setFontFamilies(QStringList{s("monospace")});
        f.setFontFixedPitch(true);
    } else {
        f.clearProperty(QTextFormat::FontFamilies);
        f.clearProperty(QTextFormat::FontFixedPitch);
    }
    // Size depends on the heading level only, and point sizes are removed so that they do not
    // compete with the pixel size.
    if (headingLevel > 0)
        f.setProperty(QTextFormat::FontPixelSize, headingPixelSize(headingLevel));
    else
        f.clearProperty(QTextFormat::FontPixelSize);
    f.clearProperty(QTextFormat::FontPointSize);
    // The first that applies decides: an own text colour, then dark text on a highlight, then the
    // link colour. Highlighted links keep the link colour.
    if (f.hasProperty(prop::TextColor))
        f.setForeground(QColor(f.stringProperty(prop::TextColor)));
    else if (f.hasProperty(prop::HighlightColor) && !link)
        f.setForeground(QColor(s("#111827"))); // dark text stays readable on a light highlight in either theme
    else if (link)
        f.setForeground(QGuiApplication::palette().link());
    else
        f.clearForeground();
    if (f.hasProperty(prop::HighlightColor)) {
        const QString c = f.stringProperty(prop::HighlightColor);
        f.setBackground(QColor(c.isEmpty() ? s("#fef08a") : c));
    } else {
        f.clearBackground();
    }
    f.setAnchor(link);
    if (link) {
        f.setAnchorHref(f.stringProperty(prop::LinkHref));
        if (f.hasProperty(prop::LinkTitle))
            f.setToolTip(f.stringProperty(prop::LinkTitle));
    } else {
        f.clearProperty(QTextFormat::AnchorHref);
        f.clearProperty(QTextFormat::TextToolTip);
    }
}

void restyleBlock(const QTextBlock &block)
{
    const int level = block.blockFormat().headingLevel();
    const bool code = block.blockFormat().intProperty(prop::BlockKind) == int(BlockKindValue::CodeBlock);
    QTextCursor c(block);
    // Formats are collected first and applied afterwards, because changing them can split or join
    // the fragments that the iterator is walking over.
    QList<std::pair<std::pair<int, int>, QTextCharFormat>> runs;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment frag = it.fragment();
        QTextCharFormat f = frag.charFormat();
        // A picture's format holds its data and no marks, so it is left as it is.
        if (isImage(f))
            continue;
        applyMarkLook(f, level, code);
        runs.append({{frag.position(), frag.length()}, f});
    }
    for (const auto &[range, f] : runs) {
        c.setPosition(range.first);
        c.setPosition(range.first + range.second, QTextCursor::KeepAnchor);
        c.setCharFormat(f);
    }
    // The block's own character format is restyled too, since an empty block has no fragments and
    // this is what its first typed text takes.
    QTextCharFormat blockChar = block.charFormat();
    applyMarkLook(blockChar, level, code);
    c.setPosition(block.position());
    c.setBlockCharFormat(blockChar);
}

void setHeadingLevel(QTextCursor &cursor, int level)
{
    QTextBlockFormat bf = cursor.blockFormat();
    bf.setHeadingLevel(level);
    // The kind has to go, because blockNodes looks at it before the level and would still save a
    // code block or a rule. Level 0 leaves the kind alone.
    if (level > 0)
        bf.clearProperty(prop::BlockKind);
    cursor.setBlockFormat(bf);
    // Runs after the block format is set, because it reads the new level from the block.
    restyleBlock(cursor.block());
}

QString linkHrefFor(const QString &typed)
{
    static const QRegularExpression scheme(s("^[A-Za-z][A-Za-z0-9+.-]*:"));
    const QString t = typed.trimmed();
    if (t.isEmpty() || scheme.match(t).hasMatch())
        return t;
    return s("http://") + t;
}

void adoptImportedFormats(QTextDocument *doc)
{
    QTextCursor c(doc);
    // One edit block makes the whole change a single undo step. The block formats come first,
    // because the character pass reads the heading level and code kind they set, and the joining
    // of code lines looks for that kind.
    c.beginEditBlock();
    // Blocks: keep heading level, alignment, list membership, rules, code and quotes.
    QTextBlock prevCode;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat old = b.blockFormat();
        QTextBlockFormat bf;
        // The object index is what ties a block to its list. The new format starts out empty, and
        // without the index the block would drop out of the list.
        bf.setObjectIndex(old.objectIndex());
        if (old.headingLevel() > 0)
            bf.setHeadingLevel(std::min(old.headingLevel(), 6));
        // Plain left alignment is the default and is not recorded, so such a paragraph is saved
        // without a textAlign.
        if (old.hasProperty(QTextFormat::BlockAlignment) && old.alignment() != (Qt::AlignLeft))
            bf.setAlignment(old.alignment());
        if (old.marker() != QTextBlockFormat::MarkerType::NoMarker)
            bf.setMarker(old.marker());
        // The first match decides, so a block becomes a rule, a code block or a quote and never
        // two of them. List blocks can become neither code nor quote.
        if (old.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
            bf.setProperty(prop::BlockKind, int(BlockKindValue::Rule));
            bf.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
        } else if (old.nonBreakableLines() && !b.textList()) {
            bf.setProperty(prop::BlockKind, int(BlockKindValue::CodeBlock));
            bf.setNonBreakableLines(true);
        } else if (old.leftMargin() > 0 && old.rightMargin() > 0 && !b.textList()) {
            // Margins on both sides are how Qt's HTML import shows a quote. However wide they are,
            // the depth becomes 1.
            bf.setProperty(prop::QuoteDepth, 1);
            bf.setLeftMargin(kQuoteIndentPx);
        }
        QTextCursor bc(b);
        bc.setBlockFormat(bf);
        if (QTextList *list = b.textList()) {
            QTextListFormat lf = list->format();
            if (!lf.hasProperty(prop::ListKind)) {
                const auto st = lf.style();
                const bool ordered = st == QTextListFormat::ListDecimal || st == QTextListFormat::ListLowerAlpha ||
                                     st == QTextListFormat::ListUpperAlpha || st == QTextListFormat::ListLowerRoman ||
                                     st == QTextListFormat::ListUpperRoman;
                lf.setProperty(prop::ListKind, int(ordered ? ListKindValue::Ordered : ListKindValue::Bullet));
                // Lists numbered with letters or Roman numerals turn into decimal ones.
                if (ordered)
                    lf.setStyle(QTextListFormat::ListDecimal);
                list->setFormat(lf);
            }
            // A single block with a check box makes its whole list a task list, even if the list
            // already had another kind.
            if (old.marker() != QTextBlockFormat::MarkerType::NoMarker) {
                lf.setProperty(prop::ListKind, int(ListKindValue::Task));
                list->setFormat(lf);
            }
        }
    }
    // Characters: marks from the imported look; pictures become picture objects.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const int level = b.blockFormat().headingLevel();
        const bool code = b.blockFormat().intProperty(prop::BlockKind) == int(BlockKindValue::CodeBlock);
        QList<std::pair<std::pair<int, int>, QTextCharFormat>> runs;
        for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            const QTextCharFormat old = frag.charFormat();
            // Starts empty, so imported fonts and sizes vanish unless they are turned into a mark
            // below.
            QTextCharFormat f;
            if (old.isImageFormat()) {
                const QTextImageFormat img = old.toImageFormat();
                f.setObjectType(LOCAL_IMAGE_OBJECT);
                f.setProperty(prop::ImageSrc, img.name());
                f.setProperty(prop::ImageAlt, QString());
                // A picture without a width keeps the property unset, which is saved as null.
                // Fractions are rounded: 99.6 becomes 100.
                if (img.width() > 0)
                    f.setProperty(prop::ImageWidth, int(std::lround(img.width())));
                runs.append({{frag.position(), frag.length()}, f});
                continue;
            }
            // Headings are bold by themselves, so their weight is not taken for a mark.
            if (level == 0 && old.fontWeight() >= QFont::DemiBold)
                f.setProperty(prop::Bold, true);
            if (old.fontItalic())
                f.setProperty(prop::Italic, true);
            if (old.fontStrikeOut())
                f.setProperty(prop::Strike, true);
            // An anchor without an address is only a target to jump to, not a link. For real
            // links, underline and colour belong to the usual look and do not become marks.
            const bool link = old.isAnchor() && !old.anchorHref().isEmpty();
            if (old.fontUnderline() && !link)
                f.setProperty(prop::Underline, true);
            const QStringList fam = old.fontFamilies().toStringList();
            // In a code block the fixed-width font comes with the block, so it is not marked as
            // inline code as well.
            if (!code && (old.fontFixedPitch() || fam.join(u',').contains(u"courier", Qt::CaseInsensitive) ||
                          fam.join(u',').contains(u"monospace", Qt::CaseInsensitive)))
                f.setProperty(prop::Code, true);
            if (link)
                f.setProperty(prop::LinkHref, linkHrefFor(old.anchorHref()));
            if (!link && old.hasProperty(QTextFormat::ForegroundBrush) && old.foreground().style() != Qt::NoBrush)
                f.setProperty(prop::TextColor, old.foreground().color().name());
            if (old.hasProperty(QTextFormat::BackgroundBrush) && old.background().style() != Qt::NoBrush)
                f.setProperty(prop::HighlightColor, old.background().color().name());
            applyMarkLook(f, level, code);
            runs.append({{frag.position(), frag.length()}, f});
        }
        QTextCursor rc(doc);
        // Setting a format leaves the text length unchanged, so the collected positions stay right
        // from one run to the next.
        for (const auto &[range, f] : runs) {
            rc.setPosition(range.first);
            rc.setPosition(range.first + range.second, QTextCursor::KeepAnchor);
            rc.setCharFormat(f);
        }
    }
    // Consecutive code lines become one code block.
    for (QTextBlock b = doc->begin(); b.isValid();) {
        const QTextBlock next = b.next();
        const auto isCode = [](const QTextBlock &x) {
            return x.isValid() && x.blockFormat().intProperty(prop::BlockKind) == int(BlockKindValue::CodeBlock) &&
                   x.blockFormat().intProperty(prop::QuoteDepth) == 0;
        };
        if (isCode(b) && isCode(next) && b.next().position() == b.position() + b.length()) {
            QTextCursor j(doc);
            // This is the place just before the block's end mark. A block at 10 with the text "ab"
            // has length 3, so it is 12; deleting there pulls up the next block, and the line
            // break takes the mark's place.
            j.setPosition(b.position() + b.length() - 1);
            j.deleteChar();
            j.insertText(QString(kHardBreak));
            continue; // b now holds next's text too
        }
        b = next;
    }
    c.endEditBlock();
}

} // namespace bc::notes
