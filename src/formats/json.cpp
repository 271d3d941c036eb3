/*
 * Turns UTF-8 JSON text into a tree of Json values and prints such a tree back as indented text.
 * parseJson runs a one-pass recursive-descent Parser over the bytes; writeJson walks the tree with
 * writeValue, which hands numbers to numberText and text to writeString. An object is held as two
 * parallel lists, keys_ and items_, in which one index stands for one member, so code that adds or
 * drops an entry in one list must do the same in the other. toQt and fromQt convert to and from
 * Qt's own JSON values.
 */
#include "formats/json.h"

#include <QDateTime>
#include <QTimeZone>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <cmath>
#include <limits>

namespace bc::formats {

namespace {

// Shared answer of operator[] for a missing key. It lives as long as the program, so the reference
// handed out stays valid and lookups can be chained through members that do not exist.
const Json kUndefined;
// Bounds the recursion of value(), array() and object(), so deeply nested text ends in an error
// rather than in an exhausted stack.
constexpr int kMaxDepth = 256;

QString numberText(double n)
{
    // JSON has no notation for infinity or NaN. An infinite number that came from an oversized
    // literal is therefore written as null, not as the literal that was read.
    if (!std::isfinite(n))
        return QStringLiteral("null");
    const double a = std::fabs(n);
    // Whole numbers below 1e21 get plain digits without a fraction, so 5.0 gives "5". The test on
    // a also catches negative zero, which would otherwise print with its sign.
    if (n == std::floor(n) && a < 1e21)
        return a == 0 ? QStringLiteral("0") : QString::number(n, 'f', 0);
    // The shortest digits that read back as the same double: 0.1 stays "0.1". Sizes below 1e-6 or
    // from 1e21 up fall through to exponent form.
    if (a >= 1e-6 && a < 1e21)
        return QString::number(n, 'f', QLocale::FloatingPointShortest);
    QString t = QString::number(n, 'e', QLocale::FloatingPointShortest);
    // "1e-07" -> "1e-7", "1e+21" stays.
    const qsizetype e = t.indexOf(u'e');
    // e + 2 steps over the letter and its sign to the first exponent digit. In "1e-07" that is
    // index 3, where the zero is removed. The loop condition leaves at least one digit standing.
    if (e >= 0 && e + 2 < t.size()) {
        qsizetype i = e + 2;
        while (i + 1 < t.size() && t.at(i) == u'0')
            t.remove(i, 1);
    }
    return t;
}

// Works on UTF-16 units and appends UTF-8. In the switch, continue goes on to the next character
// of the loop, while the default case falls out to the range checks below.
void writeString(QByteArray &out, const QString &s)
{
    out += '"';
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s.at(i);
        const ushort u = c.unicode();
        switch (u) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (u < 0x20) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0')).toLatin1();
            continue;
        }
        // Both halves of a surrogate pair must be encoded together to give one four-byte UTF-8
        // sequence, hence the extra step of i.
        if (c.isHighSurrogate() && i + 1 < n && s.at(i + 1).isLowSurrogate()) {
            out += QStringView(s).mid(i, 2).toUtf8();
            ++i;
            continue;
        }
        // A surrogate without its partner has no UTF-8 form and would be replaced during
        // conversion. Written as an escape, it survives a round trip through the parser.
        if (c.isSurrogate()) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0')).toLatin1();
            continue;
        }
        out += QStringView(&c, 1).toUtf8();
    }
    out += '"';
}

// The caller has already placed the cursor, so a value writes no indentation before its first
// character. depth is the level of the value itself: at depth 1 its members are indented by four
// blanks and its closing bracket by two.
void writeValue(QByteArray &out, const Json &v, int depth)
{
    switch (v.type()) {
    case Json::Type::Undefined:
    case Json::Type::Null: out += "null"; return;
    case Json::Type::Bool: out += v.toBool() ? "true" : "false"; return;
    case Json::Type::Number: out += numberText(v.toDouble()).toLatin1(); return;
    case Json::Type::String: writeString(out, v.toString()); return;
    case Json::Type::Array: {
        if (v.items().empty()) {
            out += "[]";
            return;
        }
        const QByteArray inner((depth + 1) * 2, ' ');
        out += "[\n";
        bool first = true;
        for (const Json &e : v.items()) {
            if (!first)
                out += ",\n";
            first = false;
            out += inner;
            // An undefined element comes out as null instead of being skipped, because skipping it
            // would shift the index of those after it.
            writeValue(out, e, depth + 1);
        }
        out += '\n';
        out += QByteArray(depth * 2, ' ');
        out += ']';
        return;
    }
    case Json::Type::Object: {
        const QByteArray inner((depth + 1) * 2, ' ');
        bool any = false;
        for (size_t i = 0; i < v.items().size(); ++i) {
            if (v.items()[i].isUndefined())
                continue;
            // The opening brace waits for the first member that is kept. An object whose members
            // are all undefined thus ends as "{}", and the separators need no look ahead.
            out += any ? ",\n" : "{\n";
            any = true;
            out += inner;
            writeString(out, v.keys().at(qsizetype(i)));
            out += ": ";
            writeValue(out, v.items()[i], depth + 1);
        }
        if (!any) {
            out += "{}";
            return;
        }
        out += '\n';
        out += QByteArray(depth * 2, ' ');
        out += '}';
        return;
    }
    }
}

// Holds pointers into the caller's bytes and copies nothing up front, so the byte array must
// outlive the parser. The reading methods share the cursor p_ and the first error in error_; they
// return some value even after a failure, and parse() decides by error_ whether the result counts.
class Parser {
public:
    explicit Parser(const QByteArray &t) : p_(t.constData()), end_(t.constData() + t.size()), begin_(p_)
    {
        // begin_ stays at the real start of the bytes, so reported offsets include the three bytes
        // of the mark.
        if (end_ - p_ >= 3 && uchar(p_[0]) == 0xEF && uchar(p_[1]) == 0xBB && uchar(p_[2]) == 0xBF)
            p_ += 3;
    }

    Json parse(QString *error)
    {
        skip();
        Json v = value(0);
        skip();
        if (error_.isEmpty() && p_ != end_)
            fail("unexpected text after the value");
        // A container can return normally although something inside it failed, so the result is
        // dropped here whenever an error is recorded. On success the caller's error string is left
        // untouched.
        if (!error_.isEmpty()) {
            if (error)
                *error = error_;
            return {};
        }
        return v;
    }

private:
    void fail(const char *what)
    {
        // Keeps the first failure. Enclosing levels may report a follow-up error as the recursion
        // unwinds, and that would hide the real cause and its offset.
        if (error_.isEmpty())
            error_ = QStringLiteral("%1 at offset %2").arg(QLatin1String(what)).arg(p_ - begin_);
    }
    void skip()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    // Moves the cursor only on a full match. What follows the word is not checked here: "truex"
    // reads as true, and the leftover x is refused by the caller.
    bool literal(const char *word)
    {
        const qsizetype n = qsizetype(strlen(word));
        if (end_ - p_ < n || memcmp(p_, word, size_t(n)) != 0)
            return false;
        p_ += n;
        return true;
    }

    Json value(int depth)
    {
        // The outermost value has depth 0, so a value inside 256 containers is still read and one
        // inside 257 is refused.
        if (depth > kMaxDepth) {
            fail("nesting too deep");
            return {};
        }
        if (p_ == end_) {
            fail("unexpected end of text");
            return {};
        }
        switch (*p_) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': return Json(string());
        case 't': if (literal("true")) return Json(true); break;
        case 'f': if (literal("false")) return Json(false); break;
        case 'n': if (literal("null")) return Json(nullptr); break;
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))
                return number();
        }
        fail("unexpected character");
        return {};
    }

    Json number()
    {
        const char *start = p_;
        if (*p_ == '-')
            ++p_;
        if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) {
            fail("bad number");
            return {};
        }
        // A leading zero ends the integer part. For "012" the number is 0 and the remaining "12"
        // fails in the caller.
        if (*p_ == '0')
            ++p_;
        else
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) {
                fail("bad number");
                return {};
            }
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) {
                fail("bad number");
                return {};
            }
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        bool ok = false;
        const QByteArray literal(start, p_ - start);
        const double d = literal.toDouble(&ok);
        if (ok)
            return Json(d);
        // Beyond a double: too large reads as infinite, so it is refused where it is read; too close
        // to zero is zero.
        if (!beyondOne(literal))
            return Json(0.0);
        return Json(*start == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }

    // Whether a well-formed number literal is 1 or more in size (its decimal exponent is positive).
    static bool beyondOne(const QByteArray &literal)
    {
        // Digits after the first significant one raise the count while still in the integer part;
        // zeros between the point and that digit lower it. "123e400" gives 2 + 400, so it is too
        // large; "1e-400" gives 0 - 400, so it becomes zero.
        qint64 magnitude = 0; // the power of ten of the first significant digit
        bool seen = false, fraction = false;
        qsizetype i = literal.startsWith('-') ? 1 : 0;
        for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
            const char c = literal[i];
            if (c == '.') {
                fraction = true;
            } else if (seen) {
                magnitude += fraction ? 0 : 1;
            } else if (c != '0') {
                seen = true;
            } else if (fraction) {
                --magnitude;
            }
        }
        if (!seen)
            return false;
        // Cutting the exponent to twelve characters, sign included, keeps it and the sum within 64
        // bits.
        const qint64 exponent = i < literal.size() ? literal.mid(i + 1).left(12).toLongLong() : 0;
        return magnitude + exponent >= 0;
    }

    int hex4()
    {
        if (end_ - p_ < 4) {
            fail("bad escape");
            return -1;
        }
        bool ok = false;
        const int v = QByteArray(p_, 4).toInt(&ok, 16);
        if (!ok) {
            fail("bad escape");
            return -1;
        }
        p_ += 4;
        return v;
    }

    QString string()
    {
        ++p_; // opening quote
        QString out;
        // Start of the unescaped bytes not yet copied. They are decoded as a whole stretch, ending
        // at a quote or a backslash, so a multi-byte UTF-8 sequence is not cut in two.
        const char *run = p_;
        auto flush = [&] {
            if (p_ > run)
                out += QString::fromUtf8(run, p_ - run);
        };
        while (p_ != end_) {
            const char c = *p_;
            if (c == '"') {
                flush();
                ++p_;
                return out;
            }
            // The cast matters where char is signed: bytes of multi-byte sequences would be
            // negative there and be taken for control characters.
            if (uchar(c) < 0x20) {
                fail("control character in text");
                return {};
            }
            if (c != '\\') {
                ++p_;
                continue;
            }
            flush();
            ++p_;
            if (p_ == end_)
                break;
            const char e = *p_++;
            switch (e) {
            case '"': out += u'"'; break;
            case '\\': out += u'\\'; break;
            case '/': out += u'/'; break;
            case 'b': out += u'\b'; break;
            case 'f': out += u'\f'; break;
            case 'n': out += u'\n'; break;
            case 'r': out += u'\r'; break;
            case 't': out += u'\t'; break;
            case 'u': {
                const int v = hex4();
                if (v < 0)
                    return {};
                out += QChar(char16_t(v));
                break;
            }
            default: fail("bad escape"); return {};
            }
            run = p_;
        }
        fail("unterminated text");
        return {};
    }

    Json array(int depth)
    {
        ++p_;
        Json a = Json::array();
        skip();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return a;
        }
        // After a comma the loop demands another value, so "[1,]" fails in value() at the bracket.
        while (error_.isEmpty()) {
            skip();
            a.append(value(depth + 1));
            skip();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == ']') {
                ++p_;
                return a;
            }
            fail("expected , or ]");
        }
        return {};
    }

    Json object(int depth)
    {
        ++p_;
        Json o = Json::object();
        skip();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return o;
        }
        while (error_.isEmpty()) {
            skip();
            if (p_ == end_ || *p_ != '"') {
                fail("expected a key");
                break;
            }
            const QString key = string();
            skip();
            if (p_ == end_ || *p_ != ':') {
                fail("expected :");
                break;
            }
            ++p_;
            skip();
            // A repeated key overwrites the earlier value but keeps its first position:
            // {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
            o.insert(key, value(depth + 1));
            skip();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                return o;
            }
            fail("expected , or }");
        }
        return {};
    }

    const char *p_;
    const char *end_;
    const char *begin_;
    QString error_;
};

} // namespace

Json Json::array(std::vector<Json> items)
{
    Json j = array();
    j.items_ = std::move(items);
    return j;
}

Json Json::strings(const QStringList &items)
{
    Json j = array();
    for (const QString &s : items)
        j.append(Json(s));
    return j;
}

QString Json::toText() const
{
    if (type_ == Type::String)
        return s_;
    if (type_ == Type::Number)
        return numberText(n_);
    return {};
}

// Searches the keys one by one and answers a reference into items_, which a later insert or remove
// may invalidate.
const Json &Json::operator[](const QString &key) const
{
    if (type_ != Type::Object)
        return kUndefined;
    const qsizetype i = keys_.indexOf(key);
    return i < 0 ? kUndefined : items_[size_t(i)];
}

void Json::insert(const QString &key, Json value)
{
    // Anything that is not an object is replaced by an empty one first, so its former content is
    // lost.
    if (type_ != Type::Object) {
        *this = object();
    }
    const qsizetype i = keys_.indexOf(key);
    if (i >= 0) {
        items_[size_t(i)] = std::move(value);
        return;
    }
    keys_.append(key);
    items_.push_back(std::move(value));
}

void Json::remove(const QString &key)
{
    const qsizetype i = keys_.indexOf(key);
    if (i < 0)
        return;
    // Both lists lose the same index to stay aligned. Values other than objects have no keys and
    // return above.
    keys_.removeAt(i);
    items_.erase(items_.begin() + i);
}

QJsonValue Json::toQt() const
{
    switch (type_) {
    case Type::Undefined: return QJsonValue(QJsonValue::Undefined);
    case Type::Null: return QJsonValue(QJsonValue::Null);
    case Type::Bool: return QJsonValue(b_);
    case Type::Number:
        // Below 2^53 a double holds each whole number exactly, so the change to an integer loses
        // nothing. Infinity and NaN fail the test and stay doubles.
        if (n_ == std::floor(n_) && std::fabs(n_) < 9007199254740992.0)
            return QJsonValue(qint64(n_));
        return QJsonValue(n_);
    case Type::String: return QJsonValue(s_);
    case Type::Array: {
        QJsonArray a;
        for (const Json &e : items_)
            a.append(e.isUndefined() ? QJsonValue(QJsonValue::Null) : e.toQt());
        return a;
    }
    case Type::Object: {
        QJsonObject o;
        for (size_t i = 0; i < items_.size(); ++i)
            if (!items_[i].isUndefined())
                o.insert(keys_.at(qsizetype(i)), items_[i].toQt());
        return o;
    }
    }
    return {};
}

Json Json::fromQt(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return Json(nullptr);
    case QJsonValue::Bool: return Json(value.toBool());
    case QJsonValue::Double: return Json(value.toDouble());
    case QJsonValue::String: return Json(value.toString());
    case QJsonValue::Array: {
        Json a = array();
        for (const QJsonValue &e : value.toArray())
            a.append(fromQt(e));
        return a;
    }
    case QJsonValue::Object: {
        Json o = object();
        const QJsonObject obj = value.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            o.insert(it.key(), fromQt(it.value()));
        return o;
    }
    case QJsonValue::Undefined: return {};
    }
    return {};
}

// Member order counts: objects with the same members in a different order are unequal, and so are
// an object with an undefined member and one without it. NaN is unequal even to itself.
bool Json::operator==(const Json &other) const
{
    if (type_ != other.type_)
        return false;
    switch (type_) {
    case Type::Undefined:
    case Type::Null: return true;
    case Type::Bool: return b_ == other.b_;
    case Type::Number: return n_ == other.n_;
    case Type::String: return s_ == other.s_;
    case Type::Array: return items_ == other.items_;
    case Type::Object: return keys_ == other.keys_ && items_ == other.items_;
    }
    return false;
}

// Valid text yields at least a null value, so an undefined result means failure even when no error
// string is passed.
Json parseJson(const QByteArray &text, QString *error)
{
    Parser p(text);
    return p.parse(error);
}

// Adds no line break at the end, and an undefined value at the top is written as null.
QByteArray writeJson(const Json &value)
{
    QByteArray out;
    writeValue(out, value, 0);
    return out;
}

// For example, 0 gives "1970-01-01T00:00:00.000Z"; the milliseconds are padded to three digits.
QString isoTimeUtc(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

} // namespace bc::formats
