/*
 * Builds the main and help dialogs from their templates and carries traffic both ways between
 * their widgets and a DialogHost. Clicks, focus losses, Enter, Esc and closing become messages for
 * MyDlgProc or AboutHelp, and the procedure acts back on the window through QtControls, which
 * finds a widget by the id in its dynamic property. That id map is filled once, when a QtControls
 * is constructed, so the widgets must exist by then. The windows don't close on their own: reject
 * and closeEvent just report the wish, and Dismiss ends the dialog.
 */
#include "frontend/qt/qt_view.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGridLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "frontend/mervapm.h"
#include "frontend/qt/preview_pane.h"
#include "ui_help_dialog.h"
#include "ui_main_dialog.h"

namespace merva::qt {

namespace {

// Null both for an unknown id and for a widget of another class, so callers can try one type after
// another and ignore a mismatch.
template <class T>
T* As(const QtControls& c, int id) {
    return qobject_cast<T*>(c.Widget(id));
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Spin boxes hold int while the control interface passes int64_t: 3000000000 becomes 2147483647
// here instead of wrapping to a negative number.
int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A spin button as wide as its widest value, so limits that follow the record length never
// change the grid's widths.
void KeepWidest(QSpinBox& s) {
    const int low = s.minimum(), high = s.maximum();
    // The size hint follows the text of the range's ends, so the range is opened to INT_MAX just
    // for the measurement.
    s.setRange(0, INT_MAX);
    s.setMinimumWidth(s.sizeHint().width());
    // The real limits return, but the minimum width keeps room for the ten digits of 2147483647.
    s.setRange(low, high);
}

// Key rows count from 1, so the base id itself is outside. One range spans the start and the
// length columns, which relies on kKeyLengthBase lying above kKeyStartBase.
bool IsSpinOfGrid(int id) {
    return id > ids::kKeyStartBase && id <= ids::kKeyLengthBase + ids::kKeyRows;
}

}  // namespace

std::map<int, QWidget*> WidgetsById(QWidget* root) {
    std::map<int, QWidget*> byId;
    // Searches the whole tree below root, not just its direct children. If two widgets carried the
    // same id, the one found later would win.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        QVariant id = w->property(kIdProperty);
        if (id.isValid()) byId[id.toInt()] = w;
    }
    return byId;
}

QIcon ProgramIcon() {
#ifdef MERVA_HAVE_ICON
    return QIcon(QStringLiteral(":/mervapm/mervapm.svg"));
#else
    return QIcon();
#endif
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, BoxKind kind, const QString& title,
                                            const QString& text) {
    auto box = std::make_unique<QMessageBox>(
        kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, title, text,
        QMessageBox::Ok, owner);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    // Messages can hold file names with characters such as < or &; plain text keeps Qt from
    // reading them as markup.
    box->setTextFormat(Qt::PlainText);
    return box;
}

std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* owner, FileDialogKind kind) {
    auto dlg = std::make_unique<QFileDialog>(owner);
    if (kind == FileDialogKind::Open) {
        dlg->setAcceptMode(QFileDialog::AcceptOpen);
        dlg->setFileMode(QFileDialog::ExistingFile);
    } else {
        dlg->setAcceptMode(QFileDialog::AcceptSave);
        // Unlike ExistingFile, this accepts a typed name that does not exist yet, which saving
        // needs.
        dlg->setFileMode(QFileDialog::AnyFile);
    }
    return dlg;
}

// ---- QtControls -------------------------------------------------------------------------------

QtControls::QtControls(QDialog* root, DialogHost* host)
    : root_(root), host_(host), widgets_(WidgetsById(root)) {
    // With root_ as the context object, the connection ends with the window. A null host turns the
    // ticks into no-ops.
    QObject::connect(&timer_, &QTimer::timeout, root_, [this] {
        if (host_) host_->MyDlgProc(Msg::Timer, 0, Notify::None);
    });
}

QtControls::~QtControls() = default;

QWidget* QtControls::Widget(int id) const {
    auto it = widgets_.find(id);
    return it == widgets_.end() ? nullptr : it->second;
}

// A line edit takes the text directly, a combo box takes it in its edit field, and other widgets
// get it through the Qt property "text", which labels and buttons have. An unknown id is ignored.
void QtControls::SetText(int id, const std::string& text) {
    if (auto* e = As<QLineEdit>(*this, id))
        e->setText(Q(text));
    else if (auto* b = As<QComboBox>(*this, id))
        b->setEditText(Q(text));
    else if (auto* w = Widget(id))
        w->setProperty("text", Q(text));
}

// Tries the same three routes as SetText; an unknown id or a widget without that property reads as
// an empty string.
std::string QtControls::QueryText(int id) const {
    if (auto* e = As<QLineEdit>(*this, id)) return e->text().toStdString();
    if (auto* b = As<QComboBox>(*this, id)) return b->currentText().toStdString();
    if (auto* w = Widget(id)) return w->property("text").toString().toStdString();
    return {};
}

void QtControls::SetTextLimit(int id, int chars) {
    if (auto* e = As<QLineEdit>(*this, id)) e->setMaxLength(chars);
    // An editable combo box is limited through its inner line edit; one that is not editable has
    // none and is left alone.
    if (auto* b = As<QComboBox>(*this, id); b && b->lineEdit()) b->lineEdit()->setMaxLength(chars);
}

// Qt also pulls the current value inside the new range: a box at 50 given the limits 1 to 40 drops
// to 40.
void QtControls::SetSpinLimits(int id, int64_t low, int64_t high) {
    if (auto* s = As<QSpinBox>(*this, id)) s->setRange(ClampInt(low), ClampInt(high));
}

// Qt clips the value to the present limits, so widen them with SetSpinLimits before setting a
// value beyond them.
void QtControls::SetSpinValue(int id, int64_t value) {
    if (auto* s = As<QSpinBox>(*this, id)) s->setValue(ClampInt(value));
}

int64_t QtControls::QuerySpinValue(int id) const {
    auto* s = As<QSpinBox>(*this, id);
    return s ? s->value() : 0;
}

// 2 is the partly checked state, 0 is unchecked and other values count as checked. Setting the
// state in code emits no clicked signal, so the procedure is not called back for its own change.
void QtControls::SetCheck(int id, int state) {
    if (auto* b = As<QCheckBox>(*this, id))
        b->setCheckState(state == 2 ? Qt::PartiallyChecked : state ? Qt::Checked : Qt::Unchecked);
}

int QtControls::QueryCheck(int id) const {
    auto* b = As<QCheckBox>(*this, id);
    if (!b) return 0;
    switch (b->checkState()) {
        case Qt::Checked: return 1;
        case Qt::PartiallyChecked: return 2;
        default: return 0;
    }
}

// A label names its control as its buddy, and goes with it.
void QtControls::Show(int id, bool visible) {
    auto* w = Widget(id);
    if (!w) return;
    w->setVisible(visible);
    for (QLabel* l : root_->findChildren<QLabel*>())
        if (l->buddy() == w) l->setVisible(visible);
}

// As in Show, the label follows its control, so a greyed field does not keep an active label.
void QtControls::Enable(int id, bool enabled) {
    auto* w = Widget(id);
    if (!w) return;
    w->setEnabled(enabled);
    for (QLabel* l : root_->findChildren<QLabel*>())
        if (l->buddy() == w) l->setEnabled(enabled);
}

void QtControls::ClearItems(int id) {
    if (auto* b = As<QComboBox>(*this, id)) {
        // clear() empties the edit field along with the list, so the typed text is saved and put
        // back.
        QString text = b->currentText();
        b->clear();
        b->setEditText(text);
    }
}

void QtControls::InsertItem(int id, int index, const std::string& text) {
    if (auto* b = As<QComboBox>(*this, id)) {
        // The first item inserted into an empty box becomes the current one and replaces the edit
        // text; restoring it keeps what the user typed.
        QString kept = b->currentText();
        b->insertItem(index, Q(text));
        b->setEditText(kept);
    }
}

void QtControls::Minimise() { root_->setWindowState(root_->windowState() | Qt::WindowMinimized); }

void QtControls::Restore() {
    // Clears just the minimised bit, so a window that was also maximised comes back maximised.
    root_->setWindowState(root_->windowState() & ~Qt::WindowMinimized);
    if (root_->isVisible()) {
        root_->raise();
        root_->activateWindow();
    }
}

void QtControls::SetTitle(const std::string& title) { root_->setWindowTitle(Q(title)); }

// The timer stops first, so no later tick reaches the host. done() hides the window and ends a
// running exec without passing through reject or closeEvent, which would only hand the request
// back to the procedure.
void QtControls::Dismiss() {
    timer_.stop();
    dismissed_ = true;
    root_->done(0);
}

int QtControls::ExecModal(QDialog& dialog) { return dialog.exec(); }

void QtControls::MessageBox(BoxKind kind, const std::string& title, const std::string& text) {
    // A minimised owner would take its box out of sight with it, so the box then stands alone.
    bool minimised = root_->windowState() & Qt::WindowMinimized;
    auto box = MakeMessageBox(minimised ? nullptr : root_, kind, Q(title), Q(text));
    // Without an owner the box has no parent window to take its icon from.
    if (minimised) box->setWindowIcon(root_->windowIcon());
    ExecModal(*box);
}

// path is written only when the user accepts with a name; on false it still holds what the caller
// put there.
bool QtControls::FileDialog(FileDialogKind kind, std::string& path) {
    auto dlg = MakeFileDialog(root_, kind);
    if (ExecModal(*dlg) != QDialog::Accepted) return false;
    QStringList chosen = dlg->selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return false;
    path = chosen.front().toStdString();
    return true;
}

void QtControls::HelpDialog() {
    HelpWindow help(host_, root_);
    ExecModal(help);
}

// The pane is looked up at each call, and a window that has none ignores the news.
void QtControls::InputSettled(const std::string& name, uint32_t recLen) {
    if (auto* pane = root_->findChild<PreviewPane*>()) pane->SetInput(name, recLen);
}

void QtControls::StartTimer(int periodMs) { timer_.start(periodMs); }
void QtControls::StopTimer() { timer_.stop(); }

// Queued even when called on the window's own thread, so the command runs from the event loop and
// not inside the caller.
void QtControls::PostCommand(int command) {
    // Queued to the window's thread; dropped if the window is gone by then.
    QMetaObject::invokeMethod(
        root_,
        [this, command] {
            if (host_) host_->MyDlgProc(Msg::Command, command, Notify::None);
        },
        Qt::QueuedConnection);
}

// ---- DialogWindow -----------------------------------------------------------------------------

DialogWindow::DialogWindow(DialogHost* host, QWidget* parent) : QDialog(parent), host_(host) {
    // ui only holds pointers. The widgets belong to the window, so ui may go out of scope at the
    // end of the constructor.
    Ui::MainDialog ui;
    ui.setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(ProgramIcon());
    // Hiding the drive box and its label must not move their neighbours.
    for (QWidget* w : {static_cast<QWidget*>(ui.tempDrive), static_cast<QWidget*>(ui.tempDriveLabel)}) {
        QSizePolicy keep = w->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        w->setSizePolicy(keep);
    }

    // The defaults heading in three parts, each over its column, whatever the window's width.
    ui.defaultsHeading->hide();
    // Two or more blanks separate the parts, so a single blank inside a part survives: "A b   C"
    // gives "A b" and "C".
    const QStringList parts =
        ui.defaultsHeading->text().split(QRegularExpression("\\s{2,}"), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        auto* part = new QLabel(parts[i], this);
        part->setObjectName(QString("defaultsHeading%1").arg(i + 1));
        // Parts go to columns 3, 4 and 5. The last one spans 4 - i columns and so always ends at
        // column 6: with three parts, i is 2 and it covers columns 5 and 6.
        ui.keyGrid->addWidget(part, 0, 3 + i, 1, i + 1 == parts.size() ? 4 - i : 1);
    }
    // The pane first: its own handlers of the widgets it adds run before the procedure's.
    AddPreview(*this, *ui.settingsLayout, host_ ? host_->Preview() : nullptr);
    for (auto [id, w] : WidgetsById(this)) {
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            connect(b, &QPushButton::clicked, this, [this, id = id] { Proc(Msg::Command, id); });
        } else if (auto* c = qobject_cast<QCheckBox*>(w);
                   c && (id == ids::kUseTemp || id == ids::kLongest || id == ids::kLfEnds)) {
            // clicked and not toggled: it comes from the user's action, not from SetCheck, so the
            // procedure hears no echo of its own changes.
            connect(c, &QCheckBox::clicked, this, [this, id = id] {
                Proc(Msg::Control, id, Notify::Clicked);
            });
        }
        if (auto* s = qobject_cast<QSpinBox*>(w); s && (IsSpinOfGrid(id) || id == ids::kRecLen))
            KeepWidest(*s);
    }
    // These two fields are the ones that report FocusLost, through eventFilter.
    ui.inputName->installEventFilter(this);
    ui.recLen->installEventFilter(this);
    // Tab goes as the eye reads: the settings row by row, the key grid row by row, the buttons,
    // then the pane.
    auto byId = WidgetsById(this);
    std::vector<QWidget*> order;
    for (int id : {ids::kInputName, ids::kLocateInput, ids::kOutputName, ids::kLocateOutput,
                   ids::kRecLen, ids::kUseTemp, ids::kLfEnds, ids::kPreview, ids::kLongest,
                   ids::kTempDrive})
        order.push_back(byId[id]);
    // Rows are numbered from 1, and all six controls of one row come before the next row.
    for (int r = 1; r <= ids::kKeyRows; ++r)
        for (int base : {ids::kKeyStartBase, ids::kKeyLengthBase, ids::kKeyDescBase,
                         ids::kKeyNoCaseBase, ids::kKeyNumBase, ids::kKeyFloatBase})
            order.push_back(byId[base + r]);
    for (int id : {ids::kStart, ids::kCancel, ids::kHelp}) order.push_back(byId[id]);
    if (auto* pane = findChild<PreviewPane*>())
        for (QWidget* w : pane->TabOrder()) order.push_back(w);
    // An id without a widget left a null in the list; the pairs on both sides of it are skipped,
    // so the chain has a gap there instead of a null access.
    for (std::size_t i = 1; i < order.size(); ++i)
        if (order[i - 1] && order[i]) setTabOrder(order[i - 1], order[i]);
    // Made last, so that its id map also covers widgets the preview pane added.
    controls_ = std::make_unique<QtControls>(this, host_);
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    // Enter presses the button that has the keyboard focus, else Start; a button of ours that
    // is not the default leaves the key to its window.
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    // The keypad's Enter carries KeypadModifier, which was masked out above, so it counts as plain
    // Enter. Enter with Shift or Ctrl goes on to QDialog.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        QPushButton* target = focused && focused->isEnabled() && focused->isVisible()
                                  ? focused
                                  : qobject_cast<QPushButton*>(controls_->Widget(ids::kStart));
        if (target && target->isEnabled()) target->click();
        // The key is used up even when the target is disabled; otherwise QDialog would look for a
        // default button to press.
        event->accept();
        return;
    }
    // Among other keys this handles Esc, for which QDialog calls reject, overridden below.
    QDialog::keyPressEvent(event);
}

void DialogWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Once the window system has placed it (and framed it, if it frames windows).
    QTimer::singleShot(0, this, [this] { KeepOnScreen(*this); });
}

void KeepOnScreen(QWidget& win) {
    QScreen* screen = win.screen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    const QRect frame = win.frameGeometry();
    // The offset between the window's position and its frame's corner; the limits are worked out
    // for the frame, and move() gets the offset added back.
    const int dx = win.x() - frame.x(), dy = win.y() - frame.y();
    // The title bar first: a window taller than the screen keeps its top in view.
    int x = std::clamp(frame.x(), room.left(), std::max(room.left(), room.right() + 1 - frame.width()));
    // bottom() is the last row inside the area, hence the + 1. With rows 0 to 1079 and a frame 800
    // high at 500, the highest start is 280, so y becomes 280. For a frame 1200 high that limit
    // would be -120; max raises it to 0, which keeps clamp's bounds in order and the top in view.
    int y = std::clamp(frame.y(), room.top(), std::max(room.top(), room.bottom() + 1 - frame.height()));
    if (x != frame.x() || y != frame.y()) win.move(x + dx, y + dy);
}

DialogWindow::~DialogWindow() = default;

// The previous set is destroyed here, so a reference taken from Controls() earlier is no longer
// valid; swap the sets before attaching a host to them.
void DialogWindow::UseControls(std::unique_ptr<QtControls> controls) {
    controls_ = std::move(controls);
}

void DialogWindow::Proc(Msg msg, int id, Notify code) {
    if (host_) host_->MyDlgProc(msg, id, code);
}

// QDialog::reject is deliberately not called, as it would hide the window before the procedure has
// decided.
void DialogWindow::reject() { Proc(Msg::Command, ids::kCancel); }

void DialogWindow::closeEvent(QCloseEvent* event) {
    // The procedure decides: idle, the dialog ends; during a sort, closing is a Cancel.
    event->ignore();
    Proc(Msg::Close, 0);
}

bool DialogWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Focus that leaves with the whole window comes back to the same field.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            // The field takes in its typed text first; then the procedure runs, before the
            // control that took the focus delivers its command (a click, Enter).
            watched->event(event);
            Proc(Msg::Control, watched->property(kIdProperty).toInt(), Notify::FocusLost);
            // The field has already handled the event above; true keeps Qt from delivering it a
            // second time.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---- HelpWindow -------------------------------------------------------------------------------

HelpWindow::HelpWindow(DialogHost* host, QWidget* owner) : QDialog(owner), host_(host) {
    Ui::HelpDialog ui;
    ui.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    // The null host means this set passes on no ticks or posted commands. The window's own
    // handlers call AboutHelp instead and give it these controls to act on.
    controls_ = std::make_unique<QtControls>(this, nullptr);
    connect(ui.done, &QPushButton::clicked, this, [this] {
        if (host_) host_->AboutHelp(*controls_, Msg::Command, ids::kHelpDone);
    });
}

HelpWindow::~HelpWindow() = default;

// Esc arrives as kCancel and the button as kHelpDone, so AboutHelp can tell them apart.
void HelpWindow::reject() {
    if (host_) host_->AboutHelp(*controls_, Msg::Command, ids::kCancel);
}

void HelpWindow::closeEvent(QCloseEvent* event) {
    // As in the main window, the event is refused and the procedure ends the dialog through
    // Dismiss.
    event->ignore();
    if (host_) host_->AboutHelp(*controls_, Msg::Close, 0);
}

}  // namespace merva::qt
