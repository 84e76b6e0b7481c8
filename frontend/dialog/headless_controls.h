// The dialog's controls without a window, the dialog's test double: every control keeps its
// state in memory, message boxes are recorded, and RunDialogLoop delivers the posted commands
// and timer ticks; tests look at and script its state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/dialog/dialog_controls.h"

namespace merva {

class MainDialog;

class HeadlessControls : public DialogControls {
public:
    struct Control {
        std::string text;
        int textLimit = -1;  // -1: none
        int64_t low = 0, high = 0, value = 0;
        int check = 0;
        bool visible = true;
        bool enabled = true;
        std::vector<std::string> items;
    };
    struct Box {
        BoxKind kind;
        std::string title;
        std::string text;
    };

    void SetText(int id, const std::string& text) override;
    std::string QueryText(int id) const override;
    void SetTextLimit(int id, int chars) override;
    void SetSpinLimits(int id, int64_t low, int64_t high) override;
    void SetSpinValue(int id, int64_t value) override;
    int64_t QuerySpinValue(int id) const override;
    void SetCheck(int id, int state) override;
    int QueryCheck(int id) const override;
    void Show(int id, bool visible) override;
    void Enable(int id, bool enabled) override;
    void ClearItems(int id) override;
    void InsertItem(int id, int index, const std::string& text) override;
    void Minimise() override { minimised = true; }
    void Restore() override { minimised = false; }
    void SetTitle(const std::string& t) override { title = t; }
    void Dismiss() override { dismissed = true; }
    // Without a window a box is written to standard error, so nothing is lost.
    void MessageBox(BoxKind kind, const std::string& title, const std::string& text) override;
    // Without a window nobody can choose: false.
    bool FileDialog(FileDialogKind kind, std::string& path) override;
    void HelpDialog() override { ++helpShown; }
    void StartTimer(int periodMs) override;
    void StopTimer() override { timerPeriodMs = 0; }
    void PostCommand(int command) override;

    // The control with that id, created on first use.
    Control& At(int id) { return controls_[id]; }
    const Control* Find(int id) const;

    // Waits up to timeout for a posted command and takes it; false when none came.
    bool TakePosted(int& command, std::chrono::milliseconds timeout);

    // What the dialog asked of its window.
    bool minimised = false;
    bool dismissed = false;
    std::string title = "Merva";
    int timerPeriodMs = 0;  // 0: stopped
    int helpShown = 0;
    std::vector<Box> boxes;
    bool echoBoxes = true;  // write message boxes to standard error

private:
    std::map<int, Control> controls_;
    std::mutex mu_;
    std::condition_variable posted_;
    std::deque<int> queue_;
};

// The dialog's loop without a window: delivers posted commands at once and a tick each timer
// period until the dialog is dismissed.
void RunDialogLoop(MainDialog& dlg, HeadlessControls& c);

}  // namespace merva
