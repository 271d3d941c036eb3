// The screen shown when the vault could not be opened: "Database failed to load" with the reason and "Retry".
#pragma once

#include <QWidget>
#include <functional>

class QLabel;

namespace bc::shell {

class DbErrorScreen : public QWidget {
    Q_OBJECT
public:
    explicit DbErrorScreen(std::function<void()> onRetry, QWidget *parent = nullptr);
    void setReason(const QString &reason);

private:
    QLabel *reason_ = nullptr;
};

} // namespace bc::shell
