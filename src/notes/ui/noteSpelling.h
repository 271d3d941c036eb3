// Spell checking of a page: words the dictionary does not know get a wavy underline (a look only,
// never stored), and the context menu offers the dictionary's suggestions. The dictionary loads off
// the GUI thread once; a long page is checked in slices between events.
#pragma once

#include <QHash>
#include <QSyntaxHighlighter>
#include <QTimer>

namespace bc::notes {

class SpellHighlighter : public QSyntaxHighlighter {
public:
    explicit SpellHighlighter(QTextDocument *doc);
    // Checks the document again from the start, a slice at a time.
    void restart();
    // Suggestions for a word the dictionary does not know (none when it knows it or is not loaded).
    QStringList suggestions(const QString &word) const;
    bool isMisspelled(const QString &word) const;
    // Whether a slice of the background pass is marking words now (a look change, not an edit).
    bool slicing() const { return slicing_; }

protected:
    void highlightBlock(const QString &text) override;

private:
    void step();
    bool live_ = false;    // every block is checked as it changes
    bool slicing_ = false; // the slice pass is checking this block
    int nextBlock_ = 0;
    QTimer timer_;
    mutable QHash<QString, bool> known_;
};

} // namespace bc::notes
