// The built-in patient positions and their pictures.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace bc::card {

// "/" + the name with any leading slashes removed.
QString assetPath(const QString &name);
// Label → picture path, in order.
const QList<QPair<QString, QString>> &positionImages();
const QStringList &positionNames();

} // namespace bc::card
