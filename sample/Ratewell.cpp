// The program: the Qt application, the message pump that lets the pack's waits keep the window
// alive, and the main window, until the window closes.
#include "sample/main.h"
#include "sample/ztQtMessagePump.h"

#include <QtWidgets/QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const TztQtMessagePump pump;
    TMainForm form;
    form.show();
    return QApplication::exec();
}
