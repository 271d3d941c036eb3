// One running program per user: a second launch hands its bramblecrest: link (if any) to the first
// over a local socket and ends; the first only passes the link on.
#pragma once

#include <QLocalServer>
#include <QObject>

namespace bc::host {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name, QObject *parent = nullptr);
    // True when this process is the running instance (it now listens). False when another instance
    // answered: the link was forwarded and this process should end.
    bool claim(const QString &linkToForward);
    void release() { server_.close(); }

signals:
    void linkReceived(const QString &url);

private:
    QString name_;
    QLocalServer server_;
};

} // namespace bc::host
