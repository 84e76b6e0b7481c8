#include "frontend/dialog/dialog_run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "frontend/dialog/dialog.h"
#include "frontend/dialog/dialog_view.h"
#include "frontend/mervapm.h"
#include "frontend/dialog/preview_model.h"
#include "frontend/core/signals.h"
#include "frontend/core/report.h"

namespace merva {

namespace {

// A signal is a Cancel: posted to the dialog, which stops the sort, removes its files and ends;
// SignalWatcher::Finish then ends the process by the signal.
class Host : public DialogHost {
public:
    explicit Host(ProgramState& S) : S_(S) {}
    void Attach(DialogControls& c) override {
        dlg_ = std::make_unique<MainDialog>(S_, c);
        std::lock_guard lock(mu_);
        controls_ = &c;
        if (signalled_) c.PostCommand(ids::kCancel);
    }
    void Detach() override {
        {
            std::lock_guard lock(mu_);
            controls_ = nullptr;
        }
        dlg_.reset();
    }
    // From the signal watcher's thread.
    void Signalled() {
        std::lock_guard lock(mu_);
        signalled_ = true;
        if (controls_) controls_->PostCommand(ids::kCancel);
    }
    void MyDlgProc(Msg msg, int id, Notify code) override {
        if (dlg_) dlg_->MyDlgProc(msg, id, code);
    }
    void AboutHelp(DialogControls& help, Msg msg, int id) override {
        merva::AboutHelp(help, msg, id);
    }
    const PreviewSource* Preview() const override { return &preview_; }
    MainDialog& Dialog() { return *dlg_; }

private:
    ProgramState& S_;
    std::unique_ptr<MainDialog> dlg_;
    std::mutex mu_;
    DialogControls* controls_ = nullptr;
    bool signalled_ = false;
    PreviewModel preview_;
};

std::string ExecutableDir() {
    char buf[kMaxPath + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    return DirName(std::string_view(buf, static_cast<std::size_t>(n)), ".");
}

#ifndef MERVA_VIEW_DIR
#define MERVA_VIEW_DIR "lib/mervapm"
#endif

// Next to the program in a build tree, in MERVA_VIEW_DIR beside bin/ once installed.
void* LoadView(std::string& why) {
    std::string dir = ExecutableDir();
    for (const std::string& path : {dir + "/" + kDialogViewLibrary,
                                    dir + "/../" MERVA_VIEW_DIR "/" + kDialogViewLibrary}) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        const char* err = ::dlerror();
        why = err ? err : path;
        return nullptr;
    }
    why = std::string(kDialogViewLibrary) + " not found";
    return nullptr;
}

int RunWindowed(ProgramState& S, Host& host);

}  // namespace

bool HaveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

int StartDialogWin(ProgramState& S) {
    if (!HaveDisplay()) {
        PrintFailure(ErrMsg(kNoDisplay));
        return kNoDisplay;
    }
    // The eight key rows carry the keys to the sort (DispQueue, then FillQueue at Start); a key
    // beyond them is dropped, and the user is told.
    if (S.Keys.Count > ids::kKeyRows)
        std::fputs("mervapm: warning: only the first eight keys are used\n", stderr);
    Host host(S);
    // Before the toolkit starts, so its threads inherit the blocked signals. A sort that could not
    // be interrupted cleanly is not started.
    std::optional<SignalWatcher> signals;
    try {
        signals.emplace([&host](int) { host.Signalled(); });
    } catch (const std::exception&) {
        PrintFailure(ErrMsg(kThreadStart));
        return kThreadStart;
    }
    int status = RunWindowed(S, host);
    signals->Finish();
    return status;
}

namespace {

int RunWindowed(ProgramState& S, Host& host) {
    std::string why;
    void* lib = LoadView(why);
    auto entry = lib ? reinterpret_cast<DialogViewEntry>(::dlsym(lib, kDialogViewEntry)) : nullptr;
    if (!entry) {
        PrintFailure("cannot load the dialog: " + (lib ? std::string(kDialogViewEntry) : why));
        return kNoDisplay;
    }
    if (entry(kDialogViewAbi, &host, S.app_name.c_str()) != 0) {
        PrintFailure("cannot start the dialog");
        return kNoDisplay;
    }
    // The library stays loaded: the toolkit registers exit handlers of its own.
    return S.errcode;
}

}  // namespace

}  // namespace merva
