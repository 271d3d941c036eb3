/*
 * Checks the words of a text document against a Hunspell en_US dictionary and underlines the
 * unknown ones. One dictionary is shared by all highlighters and loaded on a worker thread; a
 * highlighter made before it is there waits for the load and then starts over. A pass walks the
 * blocks in slices driven by a zero timer, and once it reaches the end, blocks are checked as they
 * change. Underlining and suggestions share one lookup, whose verdicts are cached per highlighter.
 */
#include "notes/ui/noteSpelling.h"

#include "core/log.h"
#include "core/theme.h"
#include "widgets/themedStyle.h"

#include <QFile>
#include <QFuture>
#include <QFutureWatcher>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextDocument>
#include <QtConcurrent/QtConcurrentRun>
#include <hunspell/hunspell.hxx>
#include <memory>

namespace bc::notes {

namespace {

constexpr int kBlocksPerSlice = 150;
constexpr int kCacheLimit = 50000;

struct Dictionary {
    std::unique_ptr<Hunspell> hunspell;
    bool utf8 = true;
};

// The en_US dictionary, loaded once off the GUI thread; null until (or unless) it is there.
std::shared_ptr<Dictionary> &loadedDictionary()
{
    static std::shared_ptr<Dictionary> dict;
    return dict;
}

QFuture<std::shared_ptr<Dictionary>> &dictionaryLoad()
{
    // The first call starts the load and later calls get the same future, so several open pages
    // never load the dictionary twice.
    static QFuture<std::shared_ptr<Dictionary>> load = QtConcurrent::run([]() -> std::shared_ptr<Dictionary> {
        const QString dic = QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("hunspell/en_US.dic"));
        const QString aff = QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("hunspell/en_US.aff"));
        if (dic.isEmpty() || aff.isEmpty())
            return nullptr;
        auto d = std::make_shared<Dictionary>();
        d->hunspell = std::make_unique<Hunspell>(QFile::encodeName(aff).constData(), QFile::encodeName(dic).constData());
        // Words must reach Hunspell in the dictionary's own encoding; one that does not report
        // UTF-8 is handled as Latin-1, in both directions.
        d->utf8 = QString::fromLatin1(d->hunspell->get_dic_encoding()).compare(QStringLiteral("UTF-8"), Qt::CaseInsensitive) == 0;
        return d;
    });
    return load;
}

std::string encode(const Dictionary &d, const QString &word)
{
    return d.utf8 ? word.toStdString() : word.toLatin1().toStdString();
}

const QRegularExpression &wordPattern()
{
    // A word starts and ends with a letter and may have apostrophes only inside, so 'don't' in
    // quotes gives don't. The second alternative catches single letters, as the first needs two.
    static const QRegularExpression re(QStringLiteral("[\\p{L}][\\p{L}']*[\\p{L}]|[\\p{L}]"));
    return re;
}

} // namespace

SpellHighlighter::SpellHighlighter(QTextDocument *doc) : QSyntaxHighlighter(doc)
{
    timer_.setSingleShot(true);
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
    if (!loadedDictionary()) {
        auto *watcher = new QFutureWatcher<std::shared_ptr<Dictionary>>(this);
        QObject::connect(watcher, &QFutureWatcher<std::shared_ptr<Dictionary>>::finished, this, [this, watcher] {
            loadedDictionary() = watcher->result();
            if (!loadedDictionary())
                log::warn("notes", QStringLiteral("no en_US spelling dictionary found; spell checking is off"));
            watcher->deleteLater();
            restart();
        });
        // Set after the connection, so that a load which has already finished is still reported.
        watcher->setFuture(dictionaryLoad());
    }
    restart();
}

void SpellHighlighter::restart()
{
    live_ = false;
    nextBlock_ = 0;
    if (loadedDictionary())
        timer_.start();
}

void SpellHighlighter::step()
{
    QTextDocument *doc = document();
    if (!doc)
        return;
    // Looked up by number in each slice, because edits between slices may remove or add blocks.
    // With 400 blocks the slices cover 0–149, 150–299 and 300–399, and then live checking begins.
    QTextBlock b = doc->findBlockByNumber(nextBlock_);
    for (int n = 0; b.isValid() && n < kBlocksPerSlice; ++n, b = b.next()) {
        // rehighlightBlock calls highlightBlock before it returns, and this flag lets that call
        // through while live_ is still false.
        slicing_ = true;
        rehighlightBlock(b);
        slicing_ = false;
    }
    if (b.isValid()) {
        nextBlock_ = b.blockNumber();
        timer_.start();
    } else {
        live_ = true;
    }
}

bool SpellHighlighter::isMisspelled(const QString &word) const
{
    const std::shared_ptr<Dictionary> d = loadedDictionary();
    if (!d)
        return false;
    if (const auto it = known_.constFind(word); it != known_.constEnd())
        return !*it;
    // The whole cache is dropped when it has outgrown the limit; words still in use are simply
    // looked up again.
    if (known_.size() > kCacheLimit)
        known_.clear();
    const bool ok = d->hunspell->spell(encode(*d, word));
    known_.insert(word, ok);
    return !ok;
}

QStringList SpellHighlighter::suggestions(const QString &word) const
{
    const std::shared_ptr<Dictionary> d = loadedDictionary();
    if (!d || !isMisspelled(word))
        return {};
    QStringList out;
    for (const std::string &s : d->hunspell->suggest(encode(*d, word))) {
        out << (d->utf8 ? QString::fromStdString(s) : QString::fromLatin1(s.c_str()));
        if (out.size() == 6)
            break;
    }
    return out;
}

void SpellHighlighter::highlightBlock(const QString &text)
{
    if ((!live_ && !slicing_) || !loadedDictionary())
        return;
    QTextCharFormat wrong;
    wrong.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
    wrong.setUnderlineColor(theme::parseCssColor(widgets::themeToken("--danger-text")));
    auto it = wordPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (isMisspelled(m.captured()))
            setFormat(int(m.capturedStart()), int(m.capturedLength()), wrong);
    }
}

} // namespace bc::notes
