#include "Prompts.h"
#include "QtSerialLine.h"
#include "mainTarvo.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Polvek"));
    QApplication::setApplicationVersion(QStringLiteral("2.0"));

    polvek::QtSerialLine line;
    polvek::QtPrompts prompts;
    polvek::TFormMain window(line, prompts);
    window.show();
    return app.exec();
}
