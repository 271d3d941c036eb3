// The round placeholder of a surgeon without a photo: a stylised head and shoulders in the accent
// colour on a light accent disc, at a fixed size (default 32 px).
#pragma once

#include <QWidget>

namespace bc::shell {

class SurgeonAvatarGlyph : public QWidget {
public:
    explicit SurgeonAvatarGlyph(int size = 32, QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(size_, size_); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int size_;
};

} // namespace bc::shell
