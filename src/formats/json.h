// An ordered JSON value for the exchange files: objects keep their keys in the order they were read
// or inserted, so a file read and written again keeps its layout, and the writer prints it the way
// the files are expected to look (two-space indentation, keys in order, numbers and escapes in the
// common JavaScript form).
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <vector>

namespace bc::formats {

class Json {
public:
    enum class Type { Undefined, Null, Bool, Number, String, Array, Object };

    Json() = default; // undefined: a missing member
    Json(std::nullptr_t) : type_(Type::Null) {}
    Json(bool b) : type_(Type::Bool), b_(b) {}
    Json(int n) : type_(Type::Number), n_(n) {}
    Json(qint64 n) : type_(Type::Number), n_(double(n)) {}
    Json(double n) : type_(Type::Number), n_(n) {}
    Json(const QString &s) : type_(Type::String), s_(s) {}
    Json(const char *s) : type_(Type::String), s_(QString::fromUtf8(s)) {}
    static Json array() { Json j; j.type_ = Type::Array; return j; }
    static Json object() { Json j; j.type_ = Type::Object; return j; }
    static Json array(std::vector<Json> items);
    static Json strings(const QStringList &items);

    Type type() const { return type_; }
    bool isUndefined() const { return type_ == Type::Undefined; }
    bool isNull() const { return type_ == Type::Null; }
    bool isNullish() const { return type_ == Type::Null || type_ == Type::Undefined; }
    bool isBool() const { return type_ == Type::Bool; }
    bool isNumber() const { return type_ == Type::Number; }
    bool isString() const { return type_ == Type::String; }
    bool isArray() const { return type_ == Type::Array; }
    bool isObject() const { return type_ == Type::Object; }

    bool toBool() const { return type_ == Type::Bool && b_; }
    double toDouble(double fallback = 0) const { return type_ == Type::Number ? n_ : fallback; }
    // A number within the 64-bit integer range, its fraction dropped; fallback for anything else
    // (text, a number too large, or one beyond the range of a double).
    qint64 toInteger(qint64 fallback = 0) const { return isIntegerRange() ? qint64(n_) : fallback; }
    // A finite number that converts to a 64-bit integer without overflow.
    bool isIntegerRange() const { return type_ == Type::Number && fitsInteger(n_); }
    static bool fitsInteger(double n) { return n >= -9223372036854775808.0 && n < 9223372036854775808.0; }
    // The text of a string (empty for anything else).
    const QString &toString() const { return s_; }
    // A string as it is, a number in its written form, anything else empty.
    QString toText() const;

    // Arrays and objects: their elements / values in order.
    const std::vector<Json> &items() const { return items_; }
    std::vector<Json> &items() { return items_; }
    size_t size() const { return items_.size(); }
    void append(Json value) { items_.push_back(std::move(value)); }

    // Objects: keys in order; a missing key reads as undefined.
    const QStringList &keys() const { return keys_; }
    bool contains(const QString &key) const { return keys_.contains(key); }
    const Json &operator[](const QString &key) const;
    const Json &operator[](const char *key) const { return (*this)[QString::fromLatin1(key)]; }
    // Sets the key's value in place, or appends the key.
    void insert(const QString &key, Json value);
    void remove(const QString &key);

    QJsonValue toQt() const;
    static Json fromQt(const QJsonValue &value);

    bool operator==(const Json &other) const;

private:
    Type type_ = Type::Undefined;
    bool b_ = false;
    double n_ = 0;
    QString s_;
    QStringList keys_;        // objects
    std::vector<Json> items_; // array elements, or object values in key order
};

// Parses UTF-8 JSON text (a leading byte-order mark is skipped). On failure answers undefined and sets
// error to the reason with the offset. A number beyond the range of a double reads as an infinite
// number, so that whoever reads the field can refuse it by name.
Json parseJson(const QByteArray &text, QString *error = nullptr);
// The value as text, indented by two blanks per level; members whose value is undefined are left out
// and an undefined array element is written as null.
QByteArray writeJson(const Json &value);
// "2026-12-16T14:37:13.123Z": UTC with milliseconds.
QString isoTimeUtc(qint64 ms);

} // namespace bc::formats
