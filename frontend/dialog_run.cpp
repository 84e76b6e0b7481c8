/*
 * Chooses how the dialog runs. A command line that names an input is handled without a window;
 * otherwise the view comes from a shared library, loaded only if a display seems to be there. The
 * view drives the dialog through Host, and both ways work on the caller's program state, whose
 * errcode becomes the result.
 */
#include "frontend/dialog_run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/errors.h"
#include "frontend/dialog.h"
#include "frontend/dialog_view.h"
#include "frontend/headless_controls.h"
#include "frontend/report.h"

namespace merva {

namespace {

class Host : public DialogHost {
public:
    explicit Host(ProgramState& S) : S_(S) {}
    void Attach(DialogControls& c) override { dlg_ = std::make_unique<MainDialog>(S_, c); }
    void Detach() override { dlg_.reset(); }
    void MyDlgProc(Msg msg, int id, Notify code) override {
        // The dialog exists only between Attach and Detach; a message outside that span is
        // dropped.
        if (dlg_) dlg_->MyDlgProc(msg, id, code);
    }
    void AboutHelp(DialogControls& help, Msg msg, int id) override {
        // The qualifier is needed: a plain AboutHelp would find this member and call itself
        // without end.
        merva::AboutHelp(help, msg, id);
    }

private:
    ProgramState& S_;
    std::unique_ptr<MainDialog> dlg_;
};

std::string ExecutableDir() {
    char buf[kMaxPath + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink adds no terminating NUL, so the length must come from n.
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Next to the program in a build tree, in lib/mervapm beside bin/ once installed.
void* LoadView(std::string& why) {
    std::string dir = ExecutableDir();
    for (const std::string& path : {dir + "/" + kDialogViewLibrary,
                                    dir + "/../lib/mervapm/" + kDialogViewLibrary}) {
        // Only an absent file moves the search on. One that exists but fails to load ends it, so
        // the loader's own reason is reported.
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        const char* err = ::dlerror();
        why = err ? err : path;
        return nullptr;
    }
    why = std::string(kDialogViewLibrary) + " not found";
    return nullptr;
}

int RunHeadless(ProgramState& S) {
    HeadlessControls c;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    RunDialogLoop(dlg, c);
    return S.errcode;
}

}  // namespace

bool HaveDisplay() {
    // A variable that is set but empty counts as no display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

int StartDialogWin(ProgramState& S) {
    if (S.CommandLine && !S.InputName.empty()) return RunHeadless(S);
    if (!HaveDisplay()) {
        PrintFailure(ErrMsg(kNoDisplay));
        return kNoDisplay;
    }
    std::string why;
    void* lib = LoadView(why);
    auto entry = lib ? reinterpret_cast<DialogViewEntry>(::dlsym(lib, kDialogViewEntry)) : nullptr;
    if (!entry) {
        PrintFailure("cannot load the dialog: " + (lib ? std::string(kDialogViewEntry) : why));
        return kNoDisplay;
    }
    Host host(S);
    // Host lives on this stack frame, so the view may use it only until entry returns.
    if (entry(kDialogViewAbi, &host, S.app_name.c_str()) != 0) {
        PrintFailure("cannot start the dialog");
        return kNoDisplay;
    }
    // The library stays loaded: the toolkit registers exit handlers of its own.
    return S.errcode;
}

}  // namespace merva
