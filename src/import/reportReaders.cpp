/*
 * Turns a report file into plain text within fixed limits. The name's ending picks the reader, and
 * a file with another ending is still taken as RTF when it starts with the RTF signature. Each
 * reader answers with the text, "unreadable" or "too long", and text gathered before a failure is
 * thrown away. RTF is walked byte by byte with a stack of group states, a Word package is unzipped
 * and its XML streamed, and a PDF is read page by page. The extractor entry point maps the outcome
 * to an exit code and writes the text to standard output only after a successful read.
 */
#include "import/reportReaders.h"

#include <QFile>
#include <QFileInfo>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <zip.h>

#include <algorithm>
#include <memory>

namespace bc::opreport {

namespace {

std::optional<QByteArray> readLimited(const QString &path)
{
    // The size is checked twice: first as the file system reports it, then by asking for one byte
    // more than the limit. That extra byte tells a file exactly at the limit from one that is
    // larger than it claimed.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxReportFileBytes)
        return std::nullopt;
    QByteArray bytes = f.read(kMaxReportFileBytes + 1);
    if (bytes.size() > kMaxReportFileBytes)
        return std::nullopt;
    return bytes;
}

// ---- RTF ------------------------------------------------------------------------------------------

// Destinations whose text is not part of the document body.
bool skippedDestination(const QByteArray &word)
{
    // The field instruction is listed but the field's result is not, so a link's visible words
    // stay in the text while its code is dropped.
    static const QByteArray names[] = {"fonttbl", "colortbl", "stylesheet", "info",    "pict",     "header",
                                       "footer",  "headerl",  "headerr",    "footerl", "footerr",  "object",
                                       "themedata", "datastore", "latentstyles", "listtable", "listoverridetable",
                                       "rsidtbl", "generator", "xmlnstbl", "filetbl", "revtbl", "fldinst"};
    for (const QByteArray &n : names)
        if (word == n)
            return true;
    return false;
}

} // namespace

namespace {

// Bytes in the document's code page: Latin-1 with Windows-1252's printable 0x80-0x9F characters.
QString codePageText(const QByteArray &bytes)
{
    // Latin-1 gives one character of the same value for each byte, so the loop below only has to
    // swap 0x80-0x9F. Byte 0x93 takes entry 19, the left double quote; the five bytes without a
    // character become U+FFFD.
    auto decode = QStringDecoder(QStringDecoder::Latin1);
    QString s = decode(bytes);
    static const char16_t cp1252[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                        0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    for (QChar &c : s)
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F)
            c = QChar(cp1252[c.unicode() - 0x80]);
    return s;
}

// A control word: letters, an optional signed number, and one optional blank delimiter.
struct RtfControlWord {
    QByteArray word;
    bool hasNum = false;
    qint64 num = 0;
    qsizetype end = 0; // just after it
};

// The control word whose backslash is at i.
RtfControlWord readControlWord(const QByteArray &rtf, qsizetype i)
{
    const qsizetype n = rtf.size();
    qsizetype j = i + 1;
    // The cast matters: passing a negative char to isalpha or isdigit is undefined, and bytes
    // above 0x7F may be negative.
    while (j < n && std::isalpha(static_cast<unsigned char>(rtf[j])))
        ++j;
    RtfControlWord w;
    w.word = rtf.mid(i + 1, j - i - 1);
    qsizetype k = j;
    if (k < n && (rtf[k] == '-' || std::isdigit(static_cast<unsigned char>(rtf[k])))) {
        ++k;
        // Sign and digits together are held to 11 characters, so the number fits 64 bits; digits
        // beyond that are read as text.
        while (k < n && k - j < 11 && std::isdigit(static_cast<unsigned char>(rtf[k])))
            ++k;
    }
    const QByteArray numText = rtf.mid(j, k - j);
    w.hasNum = !numText.isEmpty() && numText != "-";
    w.num = w.hasNum ? numText.toLongLong() : 0;
    // Only one blank belongs to the control word; a second one is text. The end is at least one
    // past the backslash even when no letter follows, so the main loop moves on.
    if (k < n && rtf[k] == ' ')
        ++k;
    w.end = k;
    return w;
}

// The character a control word of the body stands for (none: a null character).
QChar controlWordChar(const QByteArray &word)
{
    if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row")
        return u'\n';
    // Cells end in a tab and rows in a line break, so a table comes out as one line per row with
    // its columns apart.
    if (word == "tab" || word == "cell")
        return u'\t';
    if (word == "emdash")
        return QChar(0x2014);
    if (word == "endash")
        return QChar(0x2013);
    if (word == "lquote")
        return QChar(0x2018);
    if (word == "rquote")
        return QChar(0x2019);
    if (word == "ldblquote")
        return QChar(0x201C);
    if (word == "rdblquote")
        return QChar(0x201D);
    if (word == "bullet")
        return QChar(0x2022);
    return {};
}

// The reading of one RTF document: the groups open, the text so far and the bytes not decoded yet.
struct RtfReader {
    struct Group {
        bool skip = false;
        int ucSkip = 1;
    };
    explicit RtfReader(const QByteArray &bytes) : rtf(bytes) {}

    // A reference, not a copy: the bytes must outlive the reader.
    const QByteArray &rtf;
    // The bottom entry is never popped, so stack.back() exists even when a document closes more
    // groups than it opened.
    std::vector<Group> stack{Group{}};
    QString out;
    QByteArray pendingBytes; // \'hh bytes in the document's code page, decoded together
    int skipChars = 0;       // characters to drop after a \uN

    // Must run before anything is added straight to out; otherwise the pending bytes would land
    // behind text that follows them in the document.
    void flushBytes()
    {
        if (pendingBytes.isEmpty())
            return;
        out += codePageText(pendingBytes);
        pendingBytes.clear();
    }
    // False when the groups nest too deep.
    bool openGroup()
    {
        flushBytes();
        // The count includes the bottom entry, so 512 groups may be open and the 513th is refused.
        if (stack.size() > 512)
            return false;
        // The new group starts as a copy of its parent, so everything nested in a skipped
        // destination is skipped as well.
        stack.push_back(stack.back());
        return true;
    }
    void closeGroup()
    {
        flushBytes();
        if (stack.size() > 1)
            stack.pop_back();
    }
    void character(char c)
    {
        if (c == '\r' || c == '\n')
            return; // line breaks in RTF source are not text
        if (skipChars > 0) {
            --skipChars;
            return;
        }
        if (!stack.back().skip)
            pendingBytes += c;
    }
    qsizetype escape(qsizetype i);
    void controlWord(const RtfControlWord &w);
};

// The escape whose backslash is at i (a character follows it); answers where reading goes on.
qsizetype RtfReader::escape(qsizetype i)
{
    Group &g = stack.back();
    const char d = rtf[i + 1];
    if (d == '\\' || d == '{' || d == '}') {
        // An escaped brace or backslash counts as one fallback character, just as a plain one
        // does.
        if (skipChars > 0)
            --skipChars;
        else if (!g.skip)
            pendingBytes += d;
        return i + 2;
    }
    if (d == '\'') {
        bool ok = false;
        // Two hex digits make one byte; a malformed pair adds nothing. The step of four may pass
        // the end of the input, which simply ends the main loop.
        const int byte = rtf.mid(i + 2, 2).toInt(&ok, 16);
        if (skipChars > 0)
            --skipChars;
        else if (ok && !g.skip)
            pendingBytes += char(byte);
        return i + 4;
    }
    if (d == '*') {
        // The flag sits on the current group, so the destination word that follows and its text
        // are dropped until that group closes.
        g.skip = true; // an optional destination this reader does not know
        return i + 2;
    }
    if (d == '~' || d == '_' || d == '-') {
        // The non-breaking blank and hyphen become ordinary ones. The optional hyphen adds
        // nothing, since it would otherwise leave a hyphen inside a word.
        if (!g.skip && d != '-')
            pendingBytes += d == '~' ? ' ' : '-';
        return i + 2;
    }
    if (d == '\n' || d == '\r') {
        // A backslash before a line break is a paragraph mark, unlike a bare line break, which is
        // ignored.
        flushBytes();
        if (!g.skip)
            out += u'\n';
        return i + 2;
    }
    const RtfControlWord w = readControlWord(rtf, i);
    if (w.word == "bin") {
        // N bytes of binary data follow, braces and backslashes included: none of it is text or syntax.
        return std::min(rtf.size(), w.end + std::max<qint64>(0, w.num));
    }
    if (!w.word.isEmpty()) {
        flushBytes();
        controlWord(w);
    }
    return w.end;
}

void RtfReader::controlWord(const RtfControlWord &w)
{
    // The reference stays valid because nothing in this method pushes or pops a group.
    Group &g = stack.back();
    if (skippedDestination(w.word)) {
        g.skip = true;
        return;
    }
    if (w.word == "uc") {
        g.ucSkip = int(std::clamp<qint64>(w.num, 0, 0xFFFF));
        return;
    }
    if (w.word == "u" && w.hasNum) {
        if (!g.skip) {
            const char16_t unit = char16_t(w.num < 0 ? w.num + 65536 : w.num);
            out += QChar(unit);
        }
        skipChars = g.ucSkip;
        return;
    }
    if (g.skip)
        return;
    if (const QChar c = controlWordChar(w.word); !c.isNull())
        out += c;
}

} // namespace

ReportText rtfToText(const QByteArray &rtf, qsizetype maxChars)
{
    if (!rtf.startsWith("{\\rtf"))
        return ReportText::unreadable();
    RtfReader r(rtf);
    const qsizetype n = rtf.size();
    for (qsizetype i = 0; i < n;) {
        // One pending byte decodes to exactly one character, so the sum is the true length before
        // decoding. The check comes at the start of a turn, which is why it is repeated after the
        // loop for the last one.
        if (r.out.size() + r.pendingBytes.size() > maxChars)
            return ReportText::tooLong();
        const char c = rtf[i];
        if (c == '{') {
            if (!r.openGroup())
                return ReportText::unreadable();
            ++i;
        } else if (c == '}') {
            r.closeGroup();
            ++i;
        } else if (c == '\\') {
            // A lone backslash at the very end has nothing to escape; escape() reads the next
            // byte, so the loop stops here and keeps the text so far.
            if (i + 1 >= n)
                break;
            i = r.escape(i);
        } else {
            r.character(c);
            ++i;
        }
    }
    r.flushBytes();
    if (r.out.size() > maxChars)
        return ReportText::tooLong();
    return ReportText::read(r.out);
}

// ---- DOCX -----------------------------------------------------------------------------------------

ReportText docxToText(const QByteArray &docx, qint64 maxXmlBytes, qsizetype maxChars)
{
    zip_error_t error;
    zip_error_init(&error);
    // The zero tells libzip not to free the buffer, so docx must stay alive until the archive is
    // closed.
    zip_source_t *source = zip_source_buffer_create(docx.constData(), zip_uint64_t(docx.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return ReportText::unreadable();
    }
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        // The source passes to the archive only when opening succeeds; after a failure it is still
        // ours to free.
        zip_source_free(source);
        return ReportText::unreadable();
    }
    // Declared before the file guard, hence destroyed after it: the entry is closed first, then
    // the archive is dropped without writing.
    const std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, &zip_discard);
    const zip_int64_t index = zip_name_locate(archive, "word/document.xml", 0);
    if (index < 0)
        return ReportText::unreadable();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, zip_uint64_t(index), 0, &st) != 0)
        return ReportText::unreadable();
    // An early refusal before anything is unpacked, made only when libzip reports that it knows
    // the size.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > zip_uint64_t(maxXmlBytes))
        return ReportText::unreadable();
    zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(index), 0);
    if (!file)
        return ReportText::unreadable();
    const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> fileGuard(file, &zip_fclose);
    // The stored size is not trusted: reading stops past the limit whatever the entry claims.
    QByteArray xml;
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0)
            return ReportText::unreadable();
        if (got == 0)
            break;
        // Tested before appending, so xml never holds more than the limit.
        if (xml.size() + got > maxXmlBytes)
            return ReportText::unreadable();
        xml.append(buffer, qsizetype(got));
    }

    QXmlStreamReader reader(xml);
    QString out;
    bool inText = false;
    int depth = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return ReportText::unreadable(); // a Word document carries neither
        if (token == QXmlStreamReader::StartElement) {
            // The root element is level 1, so level 256 is still read and 257 is refused.
            if (++depth > kMaxDocxXmlDepth)
                return ReportText::unreadable();
            // This is the local name without its prefix, so "w:t" is compared as "t".
            const auto name = reader.name();
            if (name == QLatin1String("t"))
                inText = true;
            else if (name == QLatin1String("tab"))
                out += u'\t';
            else if (name == QLatin1String("br") || name == QLatin1String("cr"))
                out += u'\n';
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            const auto name = reader.name();
            // Each paragraph ends its own line, and an empty one leaves an empty line.
            if (name == QLatin1String("t"))
                inText = false;
            else if (name == QLatin1String("p"))
                out += u'\n';
        } else if (token == QXmlStreamReader::Characters && inText) {
            out += reader.text();
        }
        if (out.size() > maxChars)
            return ReportText::tooLong();
    }
    // atEnd() also turns true after an XML error, so a cut-off or malformed document is caught
    // here rather than passed on as a shorter report.
    if (reader.hasError())
        return ReportText::unreadable();
    return ReportText::read(out);
}

// ---- PDF ------------------------------------------------------------------------------------------

ReportText pdfToText(const QString &path, qsizetype maxChars)
{
    QPdfDocument doc;
    if (doc.load(path) != QPdfDocument::Error::None)
        return ReportText::unreadable();
    QString out;
    for (int p = 0; p < doc.pageCount(); ++p) {
        // Keeps the last word of one page from running into the first of the next. A page without
        // a text layer adds nothing more, so a scanned PDF can count as read with almost no text.
        if (p > 0)
            out += u'\n';
        out += doc.getAllText(p).text();
        if (out.size() > maxChars)
            return ReportText::tooLong();
    }
    return ReportText::read(out);
}

// ---- Plain text -----------------------------------------------------------------------------------

ReportText plainTextToText(const QByteArray &bytes, qsizetype maxChars)
{
    // Without a byte-order mark the text is taken as UTF-8; the decoder drops the mark it was told of.
    const auto encoding = QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8);
    QStringDecoder decode(encoding);
    QString text = decode(bytes);
    if (text.size() > maxChars)
        return ReportText::tooLong();
    return ReportText::read(text);
}

// ---- Any file -------------------------------------------------------------------------------------

ReportText extractReportText(const QString &path, qsizetype maxChars)
{
    const QString name = QFileInfo(path).fileName().toLower();
    if (name.endsWith(QLatin1String(".pdf"))) {
        // The PDF reader opens the path itself and never goes through readLimited, so the size
        // limit has to be applied here.
        if (QFileInfo(path).size() > kMaxReportFileBytes)
            return ReportText::unreadable();
        return pdfToText(path, maxChars);
    }
    const auto bytes = readLimited(path);
    if (!bytes)
        return ReportText::unreadable();
    // A legacy .doc is no ZIP package, so the Word reader refuses it like any unreadable file.
    if (name.endsWith(QLatin1String(".docx")) || name.endsWith(QLatin1String(".doc")))
        return docxToText(*bytes, kMaxDocxXmlBytes, maxChars);
    if (name.endsWith(QLatin1String(".rtf")) || bytes->startsWith("{\\rtf"))
        return rtfToText(*bytes, maxChars);
    return plainTextToText(*bytes, maxChars);
}

int runReportExtractor(const QStringList &args)
{
    if (args.size() != 1)
        return kExtractUsage;
    const ReportText r = extractReportText(args.front());
    if (r.status == ReportTextStatus::TooLong)
        return kExtractTooLong;
    if (r.status != ReportTextStatus::Read)
        return kExtractUnreadable;
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return kExtractUnreadable;
    const QByteArray utf8 = r.text.toUtf8();
    // A short write or a failed flush changes the exit code, so the caller must check that code
    // before taking the output for a whole report.
    if (out.write(utf8) != utf8.size() || !out.flush())
        return kExtractUnreadable;
    return kExtractRead;
}

} // namespace bc::opreport
