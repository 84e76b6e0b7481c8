// Shows the dialogs on the display and saves what the screen shows of them:
// merva_qt_screenshots <directory> <example input>  ->  dialog.png, help.png, preview.png,
// preview-sorted.png
#include <QApplication>
#include <QCheckBox>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "frontend/core/state.h"
#include "frontend/dialog/dialog.h"
#include "frontend/dialog/preview_model.h"
#include "frontend/qt/preview_pane.h"
#include "frontend/qt/qt_view.h"

namespace {

// The preview of the example file, whatever name the dialog shows for it.
struct ExamplePreview : merva::PreviewModel {
    explicit ExamplePreview(std::string file) : file_(std::move(file)) {}
    // The requested name is ignored, so the window can show an invented path while the rows come
    // from the real example file.
    merva::PreviewText Read(const std::string&) const override { return merva::ReadPreview(file_); }
    std::string file_;
};

// Joins one state, one window and one MainDialog. The window needs the host when it is
// constructed, while the MainDialog needs the window's controls, so dlg is filled later by Attach;
// messages before that or after Detach are dropped.
struct Host : merva::DialogHost {
    Host(merva::ProgramState& s, const merva::PreviewSource* p) : S(s), preview(p) {}
    void Attach(merva::DialogControls& c) override { dlg = std::make_unique<merva::MainDialog>(S, c); }
    void Detach() override { dlg.reset(); }
    void MyDlgProc(merva::Msg m, int id, merva::Notify code) override {
        if (dlg) dlg->MyDlgProc(m, id, code);
    }
    void AboutHelp(merva::DialogControls& h, merva::Msg m, int id) override {
        merva::AboutHelp(h, m, id);
    }
    const merva::PreviewSource* Preview() const override { return preview; }
    merva::ProgramState& S;
    const merva::PreviewSource* preview;
    std::unique_ptr<merva::MainDialog> dlg;
};

// Grabs the pixels from the screen instead of rendering the widget. False when the window is not
// exposed in time or the file cannot be written.
bool Save(QWidget& w, const QString& file) {
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return false;
    // Exposed only means that painting can begin; the pause gives it, and the move queued by
    // showEvent, time to finish.
    QTest::qWait(300);
    QPixmap shot = w.screen()->grabWindow(w.winId());
    return shot.save(file);
}

void AddKeys(merva::ProgramState& S, std::initializer_list<merva::KEYENTRY> keys) {
    for (merva::KEYENTRY k : keys) {
        // The list's elements are const, so each key is copied into an entry of its own for Enque.
        auto body = std::make_unique<merva::KEYENTRY>(k);
        merva::Enque(S.Keys, body);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Counted after QApplication has removed the options it knows from argc. Status 2 means
    // missing arguments, 1 that a picture failed; the remaining ones are still tried.
    if (argc < 3) return 2;
    QString out = argv[1];
    // The pictures never read nor change the user's own settings.
    QTemporaryDir settings;
    // Has to come before the first QSettings object is made; the directory is deleted when main
    // returns.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    ExamplePreview example(argv[2]);
    int status = 0;
    {
        merva::ProgramState S;
        S.InputName = "/home/user/data/customers.txt";
        S.OutName = "/home/user/data/customers.SRT";
        S.RecLen = 120;
        S.workdisk = "/tmp";
        AddKeys(S, {{4, 10, 'd', 'c', 'n'}, {30, 8, 'a', 'i', 'n'}, {60, 6, 'a', 'c', 'f'}});
        Host host(S, &example);
        merva::qt::DialogWindow window(&host);
        // Attach must precede InitDlg, or the message would find no dialog and be dropped.
        host.Attach(window.Controls());
        host.MyDlgProc(merva::Msg::InitDlg, 0, merva::Notify::None);
        if (!Save(window, out + "/dialog.png")) status = 1;
        merva::qt::HelpWindow help(&host, &window);
        if (!Save(help, out + "/help.png")) status = 1;
        // The dialog goes while the window's controls still exist; host is declared before window
        // and would otherwise keep it longer.
        host.Detach();
    }
    {
        merva::ProgramState S;
        S.InputName = "/home/user/data/inventory.txt";
        S.OutName = "/home/user/data/inventory.SRT";
        S.RecLen = 60;
        AddKeys(S, {{28, 10, 'a', 'i', 'n'}, {38, 8, 'd', 'c', 'l'}, {0, 6, 'a', 'c', 'n'}});
        Host host(S, &example);
        merva::qt::DialogWindow window(&host);
        host.Attach(window.Controls());
        host.MyDlgProc(merva::Msg::InitDlg, 0, merva::Notify::None);
        window.findChild<QCheckBox*>("previewToggle")->setChecked(true);
        if (!Save(window, out + "/preview.png")) status = 1;
        // The same window is reused, so this picture differs from the previous one by this call
        // alone.
        window.findChild<merva::qt::PreviewPane*>()->ShowSorted(true);
        if (!Save(window, out + "/preview-sorted.png")) status = 1;
        host.Detach();
    }
    return status;
}
