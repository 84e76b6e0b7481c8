/*
 * Stands in for the dialog's window in memory: setters change the Control kept for an id and
 * queries read it back. Commands travel the other way, through a queue that PostCommand fills and
 * RunDialogLoop empties into MyDlgProc, together with the timer ticks. The loop looks at dismissed
 * and timerPeriodMs on every turn, so a handler ends it or changes the timer just by setting them.
 * mu_ guards the queue alone; the other state has no lock.
 */
#include "frontend/dialog/headless_controls.h"

#include <algorithm>
#include <cstdio>

#include "frontend/dialog/dialog.h"

namespace merva {

// Unlike At, this creates nothing, so a query for an unknown id leaves the map as it was and gets
// empty text or 0.
const HeadlessControls::Control* HeadlessControls::Find(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}

void HeadlessControls::SetText(int id, const std::string& text) {
    Control& k = At(id);
    // The limit counts bytes. The new string is complete before it is assigned, which lets
    // SetTextLimit pass k.text itself to cut text already there.
    k.text = k.textLimit >= 0 && text.size() > static_cast<std::size_t>(k.textLimit)
                 ? text.substr(0, static_cast<std::size_t>(k.textLimit))
                 : text;
}

std::string HeadlessControls::QueryText(int id) const {
    const Control* k = Find(id);
    return k ? k->text : std::string();
}

void HeadlessControls::SetTextLimit(int id, int chars) {
    Control& k = At(id);
    k.textLimit = chars;
    SetText(id, k.text);
}

void HeadlessControls::SetSpinLimits(int id, int64_t low, int64_t high) {
    Control& k = At(id);
    k.low = low;
    // std::clamp requires low <= high, so limits of 5 and 3 become 5 and 5.
    k.high = std::max(low, high);
    k.value = std::clamp(k.value, k.low, k.high);
}

void HeadlessControls::SetSpinValue(int id, int64_t value) {
    Control& k = At(id);
    // Both limits start at 0, so a value set before SetSpinLimits ends up as 0.
    k.value = std::clamp(value, k.low, k.high);
}

int64_t HeadlessControls::QuerySpinValue(int id) const {
    const Control* k = Find(id);
    return k ? k->value : 0;
}

void HeadlessControls::SetCheck(int id, int state) { At(id).check = state; }

int HeadlessControls::QueryCheck(int id) const {
    const Control* k = Find(id);
    return k ? k->check : 0;
}

void HeadlessControls::Show(int id, bool visible) { At(id).visible = visible; }
void HeadlessControls::Enable(int id, bool enabled) { At(id).enabled = enabled; }
void HeadlessControls::ClearItems(int id) { At(id).items.clear(); }

void HeadlessControls::InsertItem(int id, int index, const std::string& text) {
    auto& items = At(id).items;
    // A negative index, or one past the end, appends.
    auto at = index < 0 || static_cast<std::size_t>(index) > items.size()
                  ? items.end()
                  : items.begin() + index;
    items.insert(at, text);
}

void HeadlessControls::MessageBox(BoxKind kind, const std::string& t, const std::string& text) {
    boxes.push_back({kind, t, text});
    if (echoBoxes) std::fprintf(stderr, "%s: %s\n", t.c_str(), text.c_str());
}

bool HeadlessControls::FileDialog(FileDialogKind, std::string&) { return false; }

void HeadlessControls::StartTimer(int periodMs) { timerPeriodMs = periodMs; }

void HeadlessControls::PostCommand(int command) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(command);
    }
    // Notified after the lock is released, so the woken thread need not wait for the mutex.
    posted_.notify_one();
}

bool HeadlessControls::TakePosted(int& command, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a command posted earlier is taken at once. On a
    // timeout, command is left as it was.
    if (!posted_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return false;
    command = queue_.front();
    queue_.pop_front();
    return true;
}

void RunDialogLoop(MainDialog& dlg, HeadlessControls& c) {
    using Clock = std::chrono::steady_clock;
    auto nextTick = Clock::now();
    bool ticking = false;
    while (!c.dismissed) {
        if (c.timerPeriodMs > 0 && !ticking) {
            ticking = true;
            nextTick = Clock::now() + std::chrono::milliseconds(c.timerPeriodMs);
        } else if (c.timerPeriodMs <= 0) {
            ticking = false;
        }
        // Rounding down to milliseconds can end the wait just before the tick is due; the loop
        // then simply goes round again.
        auto wait = ticking ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::max(nextTick - Clock::now(), Clock::duration::zero()))
                            : std::chrono::milliseconds(60'000);
        int command = 0;
        if (c.TakePosted(command, wait)) {
            dlg.MyDlgProc(Msg::Command, command);
        } else if (ticking && Clock::now() >= nextTick) {
            // Counted from the due time and not from now, so a late tick does not shift the ones
            // after it.
            nextTick += std::chrono::milliseconds(c.timerPeriodMs);
            dlg.MyDlgProc(Msg::Timer);
        }
    }
}

}  // namespace merva
