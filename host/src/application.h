// The desktop application object. Its event delivery is the program's last line of defence: an
// exception that escapes a slot, timer or event handler is caught here, logged, and handed to the
// error screen instead of ending the program with unsaved work.
#pragma once

#include <QApplication>
#include <functional>

namespace bc::host {

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
    // Receives the text of an error caught while delivering an event (the error screen).
    void setOnUnhandledError(std::function<void(const QString &)> handler) { onUnhandledError_ = std::move(handler); }
    // Told first of such an error, with the object the event was for (the crash report).
    void setErrorReporter(std::function<void(const QString &, QObject *receiver)> reporter) { reporter_ = std::move(reporter); }

private:
    std::function<void(const QString &)> onUnhandledError_;
    std::function<void(const QString &, QObject *)> reporter_;
    bool reporting_ = false;
};

} // namespace bc::host
