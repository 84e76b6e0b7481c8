// The library's one entry, looked up by the program with dlsym.
#include <QApplication>

#include "frontend/qt/qt_view.h"

extern "C" __attribute__((visibility("default"))) int merva_run_dialog_view(
    int abi, merva::DialogHost* host, const char* app_name) {
    if (abi != merva::kDialogViewAbi || !host) return 1;
    static char name[256];
    std::snprintf(name, sizeof name, "%s", app_name && *app_name ? app_name : "mervapm");
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setWindowIcon(merva::qt::ProgramIcon());
    {
        merva::qt::DialogWindow window(host);
        QObject::connect(&window, &QDialog::finished, &app, &QCoreApplication::quit);
        host->Attach(window.Controls());
        host->MyDlgProc(merva::Msg::InitDlg, 0, merva::Notify::None);
        if (!window.Controls().Dismissed()) {
            if (window.windowState() & Qt::WindowMinimized)
                window.showMinimized();
            else
                window.show();
            QApplication::exec();
        }
        // The procedure goes first: a sort still running is stopped while its controls exist.
        host->Detach();
    }
    return 0;
}
