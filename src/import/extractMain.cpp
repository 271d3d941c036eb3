// bramblecrest-extract: reads the text of one operative report file for the program, which starts it
// with the file's path, bounds its memory and time, and kills it when they run out. Nothing else of
// the program runs here, so a file that hangs or floods a reader costs only this process.
#include "import/reportReaders.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return bc::opreport::runReportExtractor(app.arguments().mid(1));
}
