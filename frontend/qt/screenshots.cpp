// Shows both dialogs on the display and saves what the screen shows of them:
// merva_qt_screenshots <directory> [input file]  ->  dialog.png, help.png
#include <QApplication>
#include <QScreen>
#include <QTest>

#include "engine/state.h"
#include "frontend/dialog.h"
#include "frontend/qt/qt_view.h"

namespace {

struct Host : merva::DialogHost {
    explicit Host(merva::ProgramState& s) : S(s) {}
    void Attach(merva::DialogControls& c) override { dlg = std::make_unique<merva::MainDialog>(S, c); }
    void Detach() override { dlg.reset(); }
    void MyDlgProc(merva::Msg m, int id, merva::Notify code) override {
        if (dlg) dlg->MyDlgProc(m, id, code);
    }
    void AboutHelp(merva::DialogControls& h, merva::Msg m, int id) override {
        merva::AboutHelp(h, m, id);
    }
    merva::ProgramState& S;
    std::unique_ptr<merva::MainDialog> dlg;
};

bool Save(QWidget& w, const QString& file) {
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return false;
    QTest::qWait(300);
    QPixmap shot = w.screen()->grabWindow(w.winId());
    return shot.save(file);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    QString out = argv[1];
    merva::ProgramState S;
    S.InputName = "/home/user/data/customers.txt";
    S.OutName = "/home/user/data/customers.SRT";
    S.RecLen = 120;
    S.workdisk = "/tmp";
    for (merva::KEYENTRY k : {merva::KEYENTRY{4, 10, 'd', 'c', 'n'}, merva::KEYENTRY{30, 8, 'a', 'i', 'n'},
                              merva::KEYENTRY{60, 6, 'a', 'c', 'f'}}) {
        auto body = std::make_unique<merva::KEYENTRY>(k);
        merva::Enque(S.Keys, body);
    }
    Host host(S);
    int status = 0;
    {
        merva::qt::DialogWindow window(&host);
        host.Attach(window.Controls());
        host.MyDlgProc(merva::Msg::InitDlg, 0, merva::Notify::None);
        if (!Save(window, out + "/dialog.png")) status = 1;
        merva::qt::HelpWindow help(&host, &window);
        if (!Save(help, out + "/help.png")) status = 1;
        host.Detach();
    }
    return status;
}
