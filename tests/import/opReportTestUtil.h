// Shared bits of the operative-report tests: readable QString output and fixture loading.
#pragma once

#include "import/opReportParser.h"
#include "support/printers.h"

#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <ostream>


namespace bc::test {

inline QString importFixture(const QString &name)
{
    // BC_SOURCE_DIR when the runner sets it, else the source folder this test was built from.
    const QString root = qEnvironmentVariable("BC_SOURCE_DIR", QStringLiteral(BC_IMPORT_SOURCE_DIR));
    QFile f(root + QStringLiteral("/tests/fixtures/import/") + name);
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << name.toStdString();
        return {};
    }
    return QString::fromUtf8(f.readAll());
}

inline QString redacted(const QString &text) { return opreport::redactIdentifiers(text).value_or(QString()); }

inline opreport::ParsedOperativeReport parsed(const QString &text)
{
    return opreport::parseOperativeReport(text).value_or(opreport::ParsedOperativeReport{});
}

} // namespace bc::test
