// The program's one error type: a human-readable message and, for cloud writes, a machine code
// ("removed_elsewhere", "NO_SESSION", the backend's own codes). Thrown, and turned into text for the
// user through errorText.
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace bc {

class Error : public std::exception {
public:
    explicit Error(QString message, QString code = {}, int status = 0, QString details = {}, QString hint = {})
        : message_(std::move(message)), code_(std::move(code)), details_(std::move(details)), hint_(std::move(hint)),
          status_(status), utf8_(message_.toStdString()) {}

    const QString &message() const { return message_; }
    const QString &code() const { return code_; }
    // Cloud answers: the HTTP status (0 when none) and the server's details text.
    int status() const { return status_; }
    const QString &details() const { return details_; }
    // The server's hint on how to put the failure right (empty when none).
    const QString &hint() const { return hint_; }
    const char *what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    QString code_;
    QString details_;
    QString hint_;
    int status_ = 0;
    std::string utf8_;
};

// One line of text for any caught error: the trimmed message; else the error's details, hint and
// code (those not blank) joined by " — "; else the fallback. Never blank.
QString errorText(const std::exception &e, const QString &fallback = QStringLiteral("Unknown error"));
QString errorText(std::exception_ptr e, const QString &fallback = QStringLiteral("Unknown error"));
QString errorText(const QString &text, const QString &fallback = QStringLiteral("Unknown error"));

// The machine code of an Error; empty for any other error.
QString errorCode(std::exception_ptr e);

// For a catch block that goes on after an error it cannot put right: logs "<what>: <the error's
// text>" as a warning. Never throws, so a catch block may always call it.
void logCaught(const QString &what) noexcept;

} // namespace bc
