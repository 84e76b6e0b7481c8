// The Qt Widgets view of the dialogs: windows built from the templates in resources/, and the
// control interface over their widgets, which carry their ids in the dynamic property "id".
#pragma once

#include <QDialog>
#include <QTimer>
#include <map>
#include <memory>

#include "frontend/dialog/dialog_controls.h"
#include "frontend/dialog/dialog_view.h"

class QFileDialog;
class QMessageBox;

namespace merva::qt {

// The property that carries a control's id in the templates.
inline constexpr const char* kIdProperty = "id";

// The widgets of a window by id.
std::map<int, QWidget*> WidgetsById(QWidget* root);

// The modal pieces as they are shown; callers exec them.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, BoxKind kind, const QString& title,
                                            const QString& text);
std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* owner, FileDialogKind kind);

class HelpWindow;

class QtControls : public DialogControls {
public:
    // root: a window made from a template; host receives the timer ticks and posted commands
    // (may be null for a window that has neither).
    QtControls(QDialog* root, DialogHost* host);
    ~QtControls() override;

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
    void Minimise() override;
    void Restore() override;
    void SetTitle(const std::string& title) override;
    void Dismiss() override;
    void MessageBox(BoxKind kind, const std::string& title, const std::string& text) override;
    bool FileDialog(FileDialogKind kind, std::string& path) override;
    void HelpDialog() override;
    void StartTimer(int periodMs) override;
    void StopTimer() override;
    void PostCommand(int command) override;
    void InputSettled(const std::string& name, uint32_t recLen) override;

    QWidget* Widget(int id) const;
    QTimer& Timer() { return timer_; }
    bool Dismissed() const { return dismissed_; }

protected:
    // Runs a modal dialog to its end; tests answer here instead of a user.
    virtual int ExecModal(QDialog& dialog);

private:
    QDialog* root_;
    DialogHost* host_;
    std::map<int, QWidget*> widgets_;
    QTimer timer_;
    bool dismissed_ = false;
};

// The main dialog, template 100. Turns clicks, focus changes, Enter, Esc and closing into the
// messages of the dialog procedure.
class DialogWindow : public QDialog {
    Q_OBJECT
public:
    explicit DialogWindow(DialogHost* host, QWidget* parent = nullptr);
    ~DialogWindow() override;
    // The controls over this window, usable until the window is destroyed.
    QtControls& Controls() { return *controls_; }
    // Hands a different control set (a test's) to the window's events.
    void UseControls(std::unique_ptr<QtControls> controls);

    void reject() override;  // Esc

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Proc(Msg msg, int id, Notify code = Notify::None);
    DialogHost* host_;
    std::unique_ptr<QtControls> controls_;
};

// The help dialog, template 201, whose procedure is AboutHelp.
class HelpWindow : public QDialog {
    Q_OBJECT
public:
    HelpWindow(DialogHost* host, QWidget* owner);
    ~HelpWindow() override;
    QtControls& Controls() { return *controls_; }
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    DialogHost* host_;
    std::unique_ptr<QtControls> controls_;
};

// Moves a window so all of it, its title bar first, lies on its screen's free area.
void KeepOnScreen(QWidget& win);

// The program's icon (empty when it was not built in).
QIcon ProgramIcon();

}  // namespace merva::qt
