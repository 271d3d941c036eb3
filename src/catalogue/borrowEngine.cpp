/*
 * Copies chosen sections of a source procedure onto the open card and words the result for the
 * user. runBorrowPass() drives a Pass, which reads and writes the card through the ports and
 * compares it with the source and with the baseline in the request. Media goes first, because a
 * custom position refers to a picture by id and needs the id of the copy. Counters, retry keys and
 * warnings gather in one BorrowOutcome, which borrowReport() turns into texts. A request with
 * retry set is a second pass, limited to the fields and post-op boxes named there. If the card's
 * identity changes on the way, check() throws and the pass ends.
 */
#include "catalogue/borrowEngine.h"

#include "core/error.h"
#include "core/log.h"
#include "core/requiredHooks.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <qcoro/qcorotimer.h>

namespace bc::catalogue {

namespace {

constexpr char kTag[] = "borrow";
const QString kCardLeftCode = QStringLiteral("card_left");
const QString kMediaFolder = QStringLiteral("procedure_media");

QString plural(qint64 n, const QString &one, const QString &many)
{
    return QString::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

// Null, undefined and the empty text are the same "nothing".
QJsonValue normalised(const QJsonValue &v)
{
    if (v.isUndefined() || v.isNull() || (v.isString() && v.toString().isEmpty()))
        return QJsonValue(QJsonValue::Null);
    return v;
}

// Stricter than comparisonForm(): apart from the empty forms, values must be equal as JSON, so the
// text 5 and the number 5 differ. It serves to tell whether the card has moved away from the
// baseline.
bool sameStored(const QJsonValue &a, const QJsonValue &b) { return normalised(a) == normalised(b); }

QString formOf(const QString &s) { return comparisonForm(QJsonValue(s)); }

// The line break keeps the two parts apart, so that context ab with name c does not give the same
// key as context a with name bc.
QString matchKey(const QString &context, const QString &fileName) { return formOf(context) + u'\n' + formOf(fileName); }

} // namespace

namespace borrowPass {

// One run over one card. It holds references to the ports, request and outcome, so these must
// outlive it; runBorrowPass() keeps them in its own coroutine frame.
class Pass {
public:
    Pass(BorrowPorts &ports, BorrowRequest &req, BorrowOutcome &out) : p_(ports), r_(req), o_(out)
    {
        // The identity taken here is what check() compares with from now on, so the pass must be
        // created while the target card is open.
        start_ = p_.identity();
        busy_.start();
    }

    // Lets the event loop turn when the pass has held the GUI thread for a while; the card check
    // before the next write catches a card left meanwhile.
    QCoro::Task<void> breathe()
    {
        if (busy_.elapsed() < kBusyMs)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // Restarted after the wait, so that time spent in the event loop does not count as work of
        // the pass.
        busy_.restart();
    }

    // Must run after each suspension and before the write that follows it: the ports act on the
    // current card, which may have become another one meanwhile. The error code lets the media
    // copy tell this case from an ordinary failure.
    void check() const
    {
        if (p_.identity() != start_)
            throw Error(kBorrowCardLeft, kCardLeftCode);
    }

    bool second() const { return r_.retry.has_value(); }
    bool selected(const char *section) const { return r_.sections.contains(QLatin1String(section)); }
    const QJsonObject &src() const { return r_.source.override; }
    // A field the user made no choice for is replaced.
    QString choice(const QString &key) const { return r_.choices.value(key, QStringLiteral("replace")); }
    void applied(const QString &text) { o_.counters.applied << text; }

    // The field rule. True when the field was written.
    bool writeField(const QString &field, QJsonValue incoming, bool flag = false)
    {
        // In a second pass only the keys left over from the first may be written; the others were
        // settled there.
        if (second() && !r_.retry->contains(field))
            return false;
        if (!flag && !hasData(incoming))
            return false;
        check();
        const QJsonValue current = p_.currentOverride().value(field);
        // Tested before the baseline, so a card that has meanwhile come to hold the incoming value
        // counts as skipped and is not put up for retry.
        const bool equal = flag ? isTrueFlag(current) == isTrueFlag(incoming)
                                : hasData(current) && comparisonForm(current) == comparisonForm(incoming);
        if (equal) {
            ++o_.counters.skipped;
            return false;
        }
        const QJsonValue base = r_.baseline.value(field);
        // The card no longer holds what the baseline recorded. With baseline A, card B and
        // incoming C, nothing is written and the field goes into retry, because any choice made
        // for it was about A.
        if (flag ? isTrueFlag(current) != isTrueFlag(base) : !sameStored(current, base)) {
            o_.retry.insert(field);
            return false;
        }
        QJsonValue value = incoming;
        // A choice matters only where the card already has data. With A on the card and C
        // incoming, keep leaves A, both merges the two and replace stores C. For a single-choice
        // field both acts as replace, since it can hold just one value.
        if (!flag && hasData(current)) {
            const QString c = choice(field);
            if (c == QLatin1String("keep")) {
                ++o_.counters.kept;
                return false;
            }
            if (c == QLatin1String("both") && !isSingleChoiceField(field))
                value = mergeKeepBoth(field, current.toString(), incoming.toString());
        }
        check();
        if (!p_.saveOverrideField(field, value)) {
            ++o_.counters.refused;
            return false;
        }
        return true;
    }

    // Picks the pictures to copy and records the result. With photos selected all source media
    // goes; with only setup selected, just the picture behind a custom position does.
    QCoro::Task<void> media()
    {
        QList<db::MediaItem> rows;
        if (selected("photos")) {
            rows = r_.source.media;
        } else if (selected("setup")) {
            const QString pos = src().value(QStringLiteral("selected_position")).toString();
            if (pos.startsWith(QLatin1String("custom_"))) {
                bool ok = false;
                // The prefix custom_ has 7 characters, so custom_42 gives id 42. If the rest is
                // not a number, ok stays false and no row is taken.
                const qint64 id = pos.mid(7).toLongLong(&ok);
                for (const auto &m : r_.source.media)
                    if (ok && m.id == id)
                        rows << m;
            }
        }
        if (rows.isEmpty() || !p_.copyMedia)
            co_return;
        check();
        // Hands the card check to the copy, which can then stop between its own waits. It captures
        // this pass, which stays alive because the copy is awaited here.
        std::function<void()> checker = [this] { check(); };
        QCoro::Task<MediaCopyResult> copying = p_.copyMedia(rows, checker);
        MediaCopyResult result = co_await copying;
        o_.counters.skipped += result.skipped;
        if (result.copied > 0)
            applied(plural(result.copied, QStringLiteral("photo"), QStringLiteral("photos")));
        if (result.failed > 0)
            o_.mediaWarning = QString::number(result.failed) +
                              (result.failed == 1 ? QStringLiteral(" photo") : QStringLiteral(" photos")) +
                              QStringLiteral(" could not be copied.");
        // Set last and only when the copy ran to its end; setup() reads the id map from it.
        copied_ = std::move(result);
    }

    // Runs after media(), whose id map it needs. The results are gathered with |=, which does not
    // short-circuit, so each field is still tried after one has been written.
    void setup()
    {
        const auto &copied = copied_;
        bool wrote = writeField(QStringLiteral("setup"), src().value(QStringLiteral("setup")));
        // The tourniquet flag is only ever switched on: a source without it leaves the card as it
        // is. It bypasses writeField(), so neither the baseline nor the user's choice plays a
        // part.
        if (!second() && isTrueFlag(src().value(QStringLiteral("tourniquet")))) {
            check();
            if (isTrueFlag(p_.currentOverride().value(QStringLiteral("tourniquet")))) {
                ++o_.counters.skipped;
            } else if (p_.saveOverrideField(QStringLiteral("tourniquet"), 1)) {
                wrote = true;
            } else {
                ++o_.counters.refused;
            }
        }
        wrote |= writeField(QStringLiteral("tourniquet_sterile"), src().value(QStringLiteral("tourniquet_sterile")));
        for (const QString &f : kSetupShortFields)
            wrote |= writeField(f, src().value(f));
        QJsonValue pos = src().value(QStringLiteral("selected_position"));
        const QString posText = pos.toString();
        if (posText.startsWith(QLatin1String("custom_"))) {
            bool ok = false;
            const qint64 id = posText.mid(7).toLongLong(&ok);
            // Translates the picture id to this card's copy: with 42 mapped to 97, custom_42
            // becomes custom_97. Without a mapping the position becomes null, because the source's
            // id would not point to a picture copied here.
            if (ok && copied && copied->idMap.contains(id))
                pos = QStringLiteral("custom_") + QString::number(copied->idMap.value(id));
            else
                pos = QJsonValue(QJsonValue::Null);
        }
        wrote |= writeField(QStringLiteral("selected_position"), pos);
        if (wrote)
            applied(QStringLiteral("Setup"));
    }

    bool fields(const QStringList &list)
    {
        bool wrote = false;
        for (const QString &f : list)
            wrote |= writeField(f, src().value(f));
        return wrote;
    }

    // CPT codes and pearls: entries whose key is not on the card yet, appended in one save.
    void appendEntries(const QString &field, const std::function<QString(const QJsonValue &)> &keyOf, const QString &one,
                       const QString &many)
    {
        const QJsonArray incoming = listValue(src().value(field));
        if (incoming.isEmpty())
            return;
        check();
        // Starts from the card's present list, so its entries keep their place and new ones follow
        // them.
        QJsonArray card = listValue(p_.currentOverride().value(field));
        QSet<QString> have;
        for (const auto &e : card)
            have.insert(formOf(keyOf(e)));
        int added = 0;
        for (const auto &e : incoming) {
            const QString key = formOf(keyOf(e));
            // Entries without a key and repeats are skipped. The set also grows with each
            // addition: with A on the card and A, B, B incoming, one B is added and two entries
            // count as skipped.
            if (key.isEmpty() || have.contains(key)) {
                ++o_.counters.skipped;
                continue;
            }
            have.insert(key);
            card.append(e);
            ++added;
        }
        if (added == 0)
            return;
        check();
        if (p_.saveOverrideField(field, card))
            applied(plural(added, one, many));
        else
            o_.counters.refused += added;
    }

    // Appends source steps whose text is not on the card yet and commits the whole list at once,
    // under one label.
    void steps()
    {
        check();
        const QList<db::ProcedureStep> before = p_.currentSteps();
        QSet<QString> have;
        for (const auto &s : before)
            have.insert(formOf(s.step_text));
        QList<db::ProcedureStep> next = before;
        // Tells commitSteps where each row of next came from: the index in before, or -1 for a new
        // row. Two existing steps and one borrowed give 0, 1, -1, so it must grow together with
        // next.
        std::vector<int> sourceOf;
        for (int i = 0; i < before.size(); ++i)
            sourceOf.push_back(i);
        int added = 0;
        for (const auto &s : r_.source.steps) {
            const QString key = formOf(s.step_text);
            if (key.isEmpty() || have.contains(key)) {
                ++o_.counters.skipped;
                continue;
            }
            have.insert(key);
            // A fresh step takes only the content from the source; its other members keep their
            // defaults, so no identity of the source row is carried over.
            db::ProcedureStep step;
            step.step_text = s.step_text;
            step.is_critical = s.is_critical;
            step.comment = s.comment;
            step.is_highlighted = s.is_highlighted;
            // Numbers continue after the present list: with two steps on the card, the first
            // borrowed one becomes number 3.
            step.step_number = next.size() + 1;
            next.append(step);
            sourceOf.push_back(-1);
            ++added;
        }
        if (added == 0)
            return;
        check();
        const QString label = QStringLiteral("Borrow ") + plural(added, QStringLiteral("step"), QStringLiteral("steps"));
        if (p_.commitSteps(next, before, sourceOf, label))
            applied(plural(added, QStringLiteral("step"), QStringLiteral("steps")));
        else
            o_.counters.refused += added;
    }

    // Instruments are saved one at a time, unlike the steps, so a refusal costs only that one. The
    // loop can pause between them, which is why the card is checked again before each addition.
    QCoro::Task<void> instruments()
    {
        check();
        QSet<QString> have;
        for (const auto &i : p_.currentInstruments())
            have.insert(formOf(i.name));
        int added = 0;
        for (const auto &i : r_.source.instruments) {
            const QString key = formOf(i.name);
            if (key.isEmpty() || have.contains(key)) {
                ++o_.counters.skipped;
                continue;
            }
            have.insert(key);
            check();
            if (p_.addInstrument(i.name))
                ++added;
            else
                ++o_.counters.refused;
            QCoro::Task<void> pause = breathe();
            co_await pause;
        }
        if (added > 0)
            applied(plural(added, QStringLiteral("instrument"), QStringLiteral("instruments")));
    }

    QCoro::Task<void> implants()
    {
        check();
        // Name and size together identify an implant, so the same screw in sizes 40 and 45 counts
        // as two. A missing size equals an empty one.
        const auto keyOf = [](const QString &name, const std::optional<QString> &size) {
            return formOf(name) + QStringLiteral("::") + formOf(size.value_or(QString()));
        };
        QSet<QString> have;
        for (const auto &i : p_.currentImplants())
            have.insert(keyOf(i.implant_name, i.size));
        int added = 0;
        for (const auto &i : r_.source.implants) {
            const QString key = keyOf(i.implant_name, i.size);
            // The name is tested by itself because the key always contains the separator and is
            // therefore never empty.
            if (formOf(i.implant_name).isEmpty() || have.contains(key)) {
                ++o_.counters.skipped;
                continue;
            }
            have.insert(key);
            check();
            if (p_.addImplant({{QStringLiteral("implant_name"), i.implant_name},
                               {QStringLiteral("size"), i.size.value_or(QString())},
                               {QStringLiteral("detail"), i.detail.value_or(QString())}}))
                ++added;
            else
                ++o_.counters.refused;
            QCoro::Task<void> pause = breathe();
            co_await pause;
        }
        if (added > 0)
            applied(plural(added, QStringLiteral("implant"), QStringLiteral("implants")));
    }

    // Merges the plan box by box with the same rules as writeField(), then saves it once. It
    // starts from the card's plan, so boxes the source doesn't fill are kept.
    void postop()
    {
        const QJsonObject incoming = objectValue(src().value(QStringLiteral("postop")));
        check();
        QJsonObject plan = objectValue(p_.currentOverride().value(QStringLiteral("postop")));
        const QJsonObject base = objectValue(r_.baseline.value(QStringLiteral("postop")));
        int changed = 0;
        for (auto it = incoming.begin(); it != incoming.end(); ++it) {
            const QString box = it.key();
            // Empty source boxes never clear a box on the card. In a second pass the box must also
            // be among the retry keys, which name each box separately.
            if (!hasData(it.value()) || (second() && !r_.retry->contains(postopKey(box))))
                continue;
            const QJsonValue current = plan.value(box);
            if (hasData(current) && comparisonForm(current) == comparisonForm(it.value())) {
                ++o_.counters.skipped;
                continue;
            }
            // Only this box changed since the baseline, so only it waits for a retry; the other
            // boxes can still be written now.
            if (!sameStored(current, base.value(box))) {
                o_.retry.insert(postopKey(box));
                continue;
            }
            // An empty box has nothing to keep or to join, so the user's choice is not looked at.
            const QString c = hasData(current) ? choice(postopKey(box)) : QStringLiteral("replace");
            if (c == QLatin1String("keep")) {
                ++o_.counters.kept;
                continue;
            }
            // For both, the card's text comes first and the borrowed text follows on a new line.
            plan.insert(box, c == QLatin1String("both")
                                 ? QJsonValue(current.toString() + QLatin1Char('\n') + it.value().toString())
                                 : it.value());
            ++changed;
        }
        if (changed == 0)
            return;
        check();
        if (p_.saveOverrideField(QStringLiteral("postop"), plan))
            applied(QStringLiteral("Post-op"));
        else
            o_.counters.refused += changed;
    }

    // Runs the sections in a fixed order. Steps, instruments, implants, CPT codes, pearls and
    // media belong to the first pass only, since they leave no retry keys behind.
    QCoro::Task<void> run()
    {
        if (!second()) {
            QCoro::Task<void> copying = media();
            co_await copying;
        }
        if (selected("setup"))
            setup();
        // TXA is only ever switched on. The last argument makes writeField() compare the values as
        // flags.
        if (selected("txa") && isTrueFlag(src().value(QStringLiteral("txa_used"))) &&
            writeField(QStringLiteral("txa_used"), true, true))
            applied(QStringLiteral("TXA"));
        if (selected("imaging") && fields(kImagingFields))
            applied(QStringLiteral("X-ray & imaging notes"));
        if (selected("draping") && fields({QStringLiteral("draping")}))
            applied(QStringLiteral("Draping"));
        if (selected("notes") && fields(kNotesFields))
            applied(QStringLiteral("Notes"));
        {
            QCoro::Task<void> pause = breathe();
            co_await pause;
        }
        if (!second()) {
            if (selected("cpt"))
                appendEntries(QStringLiteral("custom_cpt"), borrowCptCode, QStringLiteral("CPT code"), QStringLiteral("CPT codes"));
            if (selected("steps")) {
                steps();
                QCoro::Task<void> pause = breathe();
                co_await pause;
            }
            if (selected("instruments")) {
                QCoro::Task<void> adding = instruments();
                co_await adding;
            }
            if (selected("implants")) {
                QCoro::Task<void> adding = implants();
                co_await adding;
            }
        }
        if (selected("postop"))
            postop();
        if (!second() && selected("pearls"))
            appendEntries(QStringLiteral("pearls"), borrowPearlText, QStringLiteral("pearl"), QStringLiteral("pearls"));
    }

    // What the media copy made (none when it did not run or did not finish).
    std::optional<MediaCopyResult> copied_;

private:
    BorrowPorts &p_;
    BorrowRequest &r_;
    BorrowOutcome &o_;
    BorrowCardIdentity start_;
    QElapsedTimer busy_;
    static constexpr qint64 kBusyMs = 4;
};

} // namespace borrowPass

namespace {

// SHA-256 lets pictures be compared by a short digest, without keeping the bytes of the card's
// pictures in memory.
QByteArray hashOf(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// Decoding is strict: malformed text gives no value instead of partly decoded bytes, and the
// caller then treats the picture as unreadable.
std::optional<QByteArray> decodeBase64(const QString &text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

bool isCardLeft(const Error &e) { return e.code() == kCardLeftCode; }

} // namespace

// Four characters out of 36 give 1,679,616 possible tags, which tells apart names made within the
// same millisecond.
QString randomBase36Tag()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString tag;
    for (int i = 0; i < 4; ++i)
        tag.append(QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]));
    return tag;
}

// Makes a new file name that keeps only the source's extension. Knee.JPG with time 1000 and tag
// a1b2 gives borrowed_1000_a1b2.jpg. An extension that is missing, longer than 10 characters or
// holds other signs becomes png, so no other part of the source name reaches the path.
QString borrowedFileName(const QString &sourceName, qint64 ms, const QString &tag)
{
    static const QRegularExpression safe(QStringLiteral("^[a-z0-9]{1,10}$"));
    const int dot = sourceName.lastIndexOf(QLatin1Char('.'));
    QString ext = dot >= 0 ? sourceName.mid(dot + 1).toLower() : QString();
    if (!safe.match(ext).hasMatch())
        ext = QStringLiteral("png");
    return QStringLiteral("borrowed_%1_%2.%3").arg(ms).arg(tag, ext);
}

// Either sign is enough, so a row not marked as video is still treated as one if its name ends in
// a listed extension.
bool isBorrowedVideo(const db::MediaItem &row)
{
    static const QRegularExpression ext(QStringLiteral("\\.(mp4|mov|avi|m4v|mkv|wmv)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    return row.media_type == QLatin1String("video") || ext.match(row.file_name).hasMatch();
}

// Copies the rows in two rounds, files first and drawings second. A failing row is counted and the
// next one goes on; only a changed card ends the copy. The arguments are taken by value because
// the coroutine outlives the call that starts it.
QCoro::Task<MediaCopyResult> copyBorrowedMedia(BorrowMediaPorts ports, QList<db::MediaItem> rows,
                                               std::function<void()> check)
{
    MediaCopyResult out;
    QList<db::MediaItem> card = ports.cardMedia();
    QHash<QString, qint64> nextOrder;
    // The next free place per context is one past the highest in use: orders 0 and 3 give 4, so
    // copies land behind the card's own pictures.
    for (const auto &m : card)
        nextOrder[m.context] = std::max(nextOrder.value(m.context, 0), m.sort_order + 1);
    QHash<qint64, std::optional<QByteArray>> cardHashes; // each card row's bytes hashed once
    QHash<QString, QList<db::MediaItem>> byKey;
    for (const auto &m : card)
        byKey[matchKey(m.context, m.file_name)].append(m);
    QList<QPair<db::MediaItem, qint64>> copiedRows; // source row, new id

    for (const auto &row : rows) {
        try {
            const QString key = matchKey(row.context, row.file_name);
            const QString name = borrowedFileName(row.file_name, ports.nowMs(), ports.randomTag());
            QString filePath;
            std::optional<QByteArray> newHash;
            if (isBorrowedVideo(row)) {
                // Videos are matched by context and name alone and their bytes are never read
                // here. A match still enters the id map, so references to the source row can be
                // pointed at the card's one.
                if (!byKey.value(key).isEmpty()) {
                    out.idMap.insert(row.id, byKey.value(key).first().id);
                    ++out.skipped;
                    continue;
                }
                check();
                QCoro::Task<std::optional<QString>> copying = ports.copyFile(row, kMediaFolder, name);
                const std::optional<QString> path = co_await copying;
                if (!path) {
                    ++out.failed;
                    continue;
                }
                filePath = *path;
            } else {
                QCoro::Task<std::optional<QString>> reading = ports.readBase64(row);
                const std::optional<QString> base64 = co_await reading;
                const auto bytes = base64 ? decodeBase64(*base64) : std::nullopt;
                if (!bytes) {
                    ++out.failed;
                    continue;
                }
                const QByteArray sourceHash = hashOf(*bytes);
                std::optional<qint64> same;
                // Only card pictures with the same context and name are read and compared, so the
                // same image under another name is copied again.
                for (const auto &m : byKey.value(key)) {
                    if (!cardHashes.contains(m.id)) {
                        QCoro::Task<std::optional<QString>> readingTheirs = ports.readBase64(m);
                        const std::optional<QString> theirs = co_await readingTheirs;
                        const auto decoded = theirs ? decodeBase64(*theirs) : std::nullopt;
                        cardHashes.insert(m.id, decoded ? std::optional<QByteArray>(hashOf(*decoded)) : std::nullopt);
                    }
                    // A card picture that could not be read is stored as an empty hash, which
                    // never equals a real one. It therefore doesn't block the copy, and it isn't
                    // read a second time.
                    if (cardHashes.value(m.id) == sourceHash) {
                        same = m.id;
                        break;
                    }
                }
                if (same) {
                    out.idMap.insert(row.id, *same);
                    ++out.skipped;
                    continue;
                }
                check();
                QCoro::Task<std::optional<QString>> saving = ports.saveBase64(*base64, kMediaFolder, name);
                const std::optional<QString> path = co_await saving;
                if (!path) {
                    ++out.failed;
                    continue;
                }
                filePath = *path;
                newHash = sourceHash;
            }
            // Writing the file may have taken a while, so the card is checked again before the row
            // is added to it.
            check();
            const qint64 id = ports.addMedia(filePath, row.file_name, row.context);
            QJsonObject meta{{QStringLiteral("sort_order"), nextOrder.value(row.context, 0)}};
            nextOrder[row.context] = nextOrder.value(row.context, 0) + 1;
            if (!row.display_size.isEmpty())
                meta.insert(QStringLiteral("display_size"), row.display_size);
            // The row is already on the card at this point, so failing to set its order or size is
            // only logged and the picture still counts as copied.
            try {
                ports.updateMediaMeta(id, meta);
            } catch (...) {
                bc::logCaught(QStringLiteral("[BorrowTemplate] could not set the order of a copied picture"));
            }
            ++out.copied;
            out.idMap.insert(row.id, id);
            copiedRows.append({row, id});
            db::MediaItem added = row;
            added.id = id;
            // The copy joins the lookup tables, so a later source row with the same key and bytes
            // is recognised as a duplicate within this same run.
            byKey[key].append(added);
            if (newHash)
                cardHashes.insert(id, newHash);
            if (ports.signedIn())
                out.desktopUploads.append({id, filePath, row.file_name, row.context});
        } catch (const Error &e) {
            // A changed card must end the whole pass, so it is passed on instead of being counted
            // as a failed picture.
            if (isCardLeft(e))
                throw;
            log::warn(kTag, QStringLiteral("[BorrowTemplate] a picture could not be copied: %1").arg(errorText(e)));
            ++out.failed;
        } catch (const std::exception &e) {
            log::warn(kTag, QStringLiteral("[BorrowTemplate] a picture could not be copied: %1").arg(errorText(e)));
            ++out.failed;
        }
    }

    // Drawings wait until all rows are handled, because a drawing may refer to another picture
    // whose new id is known only then. Rows that were skipped as duplicates are left out, so
    // drawings on the card's own pictures stay untouched.
    for (const auto &[row, id] : copiedRows) {
        try {
            if (auto layer = ports.imageAnnotation(row.id); layer && !layer->isEmpty()) {
                const QJsonValue plan = layer->value(QStringLiteral("planMediaId"));
                if (!plan.isUndefined() && !plan.isNull()) {
                    // The id may be stored as text or as a number. With 42 mapped to 97 the copied
                    // layer points to 97; a plan picture that wasn't mapped gives null instead of
                    // an id from the source.
                    const qint64 planId = plan.isString() ? plan.toString().toLongLong() : plan.toInteger();
                    if (out.idMap.contains(planId))
                        layer->insert(QStringLiteral("planMediaId"), out.idMap.value(planId));
                    else
                        layer->insert(QStringLiteral("planMediaId"), QJsonValue(QJsonValue::Null));
                }
                check();
                ports.saveImageAnnotation(id, *layer);
                out.markups.layers.append({id, *layer});
            }
            for (const auto &a : ports.documentAnnotations(row.id)) {
                BorrowedAnnotation copy;
                copy.mediaId = id;
                copy.type = a.type;
                copy.page = a.page;
                const auto anchor = QJsonDocument::fromJson(a.anchor.toUtf8());
                // An anchor that doesn't parse, or isn't an object, becomes an empty object, so
                // the annotation itself is still copied.
                copy.anchor = anchor.isObject() ? anchor.object() : QJsonObject();
                copy.color = a.color.isEmpty() ? QStringLiteral("#fde047") : a.color;
                copy.text = a.text;
                check();
                out.markups.documentAnnotations.append(ports.addAnnotation(copy));
            }
        } catch (const Error &e) {
            // Other failures leave the copied picture in place and go on to the next one; they
            // don't raise the failed count.
            if (isCardLeft(e))
                throw;
            log::warn(kTag, QStringLiteral("[BorrowTemplate] drawings of a picture were not copied: %1").arg(errorText(e)));
        } catch (const std::exception &e) {
            log::warn(kTag, QStringLiteral("[BorrowTemplate] drawings of a picture were not copied: %1").arg(errorText(e)));
        }
    }
    co_return out;
}

QStringList BorrowPorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, copyMedia, "copyMedia");
    checkHook(missing, afterMedia, "afterMedia");
    return missing;
}

// Runs one pass and reports failures through the outcome instead of throwing them. Ports and
// request are taken by value, so they live as long as the coroutine and the references inside the
// pass stay valid.
QCoro::Task<BorrowOutcome> runBorrowPass(BorrowPorts ports, BorrowRequest request)
{
    BorrowOutcome out;
    // Counting goes on from the request's counters, so a second pass can add to the totals of the
    // first.
    out.counters = request.counters;
    std::optional<MediaCopyResult> copied;
    try {
        borrowPass::Pass pass(ports, request, out);
        try {
            QCoro::Task<void> running = pass.run();
            co_await running;
        } catch (...) {
            // The pass is destroyed as the exception leaves this block, so the media result has to
            // be taken out of it first.
            copied = std::move(pass.copied_);
            throw;
        }
        copied = std::move(pass.copied_);
    } catch (...) {
        out.error = errorText(std::current_exception());
        log::warn(kTag, QStringLiteral("[BorrowTemplate] %1").arg(out.error));
        out.stopped = true;
        // A stopped outcome carries no retry keys, even if some were collected before the stop.
        out.retry.clear();
    }
    // The uploads and pushes of what was copied run even when the pass stopped later on.
    if (copied && ports.afterMedia)
        ports.afterMedia(std::move(*copied));
    co_return out;
}

// Builds the texts from the counters alone. A stop decides the title before anything else; refused
// items or a media warning give the failure title only if nothing was applied. With Setup applied
// and two refused, the title is the success one and a note names the two.
BorrowReport borrowReport(const BorrowOutcome &o)
{
    BorrowReport r;
    const auto &c = o.counters;
    QStringList applied;
    // A text can occur twice when the counters span two passes, for example Setup in both, so
    // repeats are dropped and the first order is kept.
    for (const QString &a : c.applied)
        if (!applied.contains(a))
            applied << a;
    if (o.stopped)
        r.title = QStringLiteral("Borrow stopped partway");
    else if ((c.refused > 0 || !o.mediaWarning.isEmpty()) && applied.isEmpty())
        r.title = QStringLiteral("Nothing was copied");
    else {
        r.title = QStringLiteral("Preferences Copied!");
        r.success = true;
    }
    if (!applied.isEmpty())
        r.imported = QStringLiteral("Imported: ") + applied.join(QStringLiteral(" · "));
    else if (c.skipped > 0 || c.kept > 0)
        r.imported = QStringLiteral("Nothing new to copy.");
    else if (!o.stopped && c.refused == 0 && o.mediaWarning.isEmpty())
        r.imported = QStringLiteral("No sections were selected.");
    if (o.stopped)
        r.alert = QStringLiteral("Borrow stopped partway: something could not be saved. ") +
                  (applied.isEmpty() ? QStringLiteral("Nothing was copied.")
                                     : QStringLiteral("What is listed above was copied; the rest was not.")) +
                  QStringLiteral(" Try again to copy the rest.");
    if (c.kept > 0)
        r.notes << QStringLiteral("Kept this card's version of ") +
                       plural(c.kept, QStringLiteral("item"), QStringLiteral("items")) + QLatin1Char('.');
    if (c.skipped > 0)
        r.notes << QStringLiteral("Not everything was copied. ") +
                       plural(c.skipped, QStringLiteral("item was"), QStringLiteral("items were")) +
                       QStringLiteral(" already on this card, so we skipped ") +
                       (c.skipped == 1 ? QStringLiteral("it") : QStringLiteral("them")) +
                       QStringLiteral(" instead of adding a duplicate.");
    if (!o.mediaWarning.isEmpty())
        r.notes << o.mediaWarning;
    if (c.refused > 0)
        r.notes << plural(c.refused, QStringLiteral("item was"), QStringLiteral("items were")) +
                       QStringLiteral(" not saved: this card isn't ready for edits right now. Try again in a moment.");
    return r;
}

} // namespace bc::catalogue
