// The dialog procedure over the real Qt widgets, offscreen. Modal pieces are answered in
// ExecModal, so no test waits on a user.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QScreen>
#include <QSpinBox>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include "frontend/dialog/dialog.h"
#include "frontend/mervapm.h"
#include "frontend/dialog/preview_model.h"
#include "frontend/qt/preview_pane.h"
#include "frontend/qt/qt_view.h"
#include "tests/test_util.h"

namespace merva::qt {
namespace {

// How long a window system may take to show or activate a window: a busy X server with a window
// manager can take seconds for the first one.
constexpr int kWindowSystemMs = 30000;

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// ---- The templates ----------------------------------------------------------------------------

struct UiWidget {
    // The class attribute exactly as the .ui file spells it, for instance "QSpinBox".
    QString cls;
    // Has the mnemonic's & removed already, and stays empty for a widget without a text property,
    // which is why the tables below expect "" for fields and spin boxes.
    QString text;
};

// Every widget of a .ui file that carries an id: its class and text.
std::map<int, UiWidget> ReadTemplate(const QString& file, QString* title) {
    // A file that cannot be opened is reported here, but the function still goes on to its end, so
    // the caller gets a map and fails on the missing ids as well.
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    QXmlStreamReader xml(&f);
    std::map<int, UiWidget> byId;
    // Widgets nest in a .ui file, so the innermost open one is at the back, and a property met now
    // belongs to it. The id is -1 until the widget's id property has been read.
    std::vector<std::pair<QString, int>> stack;  // open widgets: class, id
    // Grows and shrinks together with stack, so the back of both describes the same widget.
    std::vector<QString> texts;
    // The name of the property element opened last. Its value comes as a child element, so a
    // number or string that follows is judged by this name.
    QString property;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == u"widget") {
                // Nothing can be recorded at the start tag, because the id and the text are
                // children that come later. The entry waits here until the end tag.
                stack.push_back({xml.attributes().value("class").toString(), -1});
                texts.push_back({});
            } else if (xml.name() == u"property") {
                property = xml.attributes().value("name").toString();
            } else if (xml.name() == u"number" && property == "id" && !stack.empty()) {
                // readElementText also consumes the closing tag of the number, so the loop below
                // sees no end element for it.
                stack.back().second = xml.readElementText().toInt();
            } else if (xml.name() == u"string" && !stack.empty()) {
                QString s = xml.readElementText();
                // A mnemonic's mark is no part of the text shown.
                if (property == "text") texts.back() = QString(s).remove('&');
                // A stack of one means the outermost widget, the dialog itself. A title on a
                // nested widget is ignored, and so is the dialog's when the caller passes a null
                // title.
                if (property == "windowTitle" && stack.size() == 1 && title) *title = s;
            }
        } else if (xml.isEndElement() && xml.name() == u"widget") {
            // This binding copies the pair, so cls and id stay valid after the pop_back calls
            // below.
            auto [cls, id] = stack.back();
            // Widgets without an id, such as plain labels, keep -1 and are left out of the result.
            if (id >= 0) {
                // A duplicate is reported and the later widget then replaces the earlier one, so
                // the map's size alone would not show the clash.
                EXPECT_EQ(byId.count(id), 0u) << "id " << id << " twice in " << file.toStdString();
                byId[id] = {cls, texts.back()};
            }
            stack.pop_back();
            texts.pop_back();
        }
    }
    // Malformed XML also ends the loop, since atEnd() turns true on an error. This check tells a
    // file read to its end from one that broke off halfway.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return byId;
}

// Reads the template from the source tree. The macro is a string literal that is joined to
// "/resources/" at compile time.
QString Resource(const char* name) { return QString(MERVA_SOURCE_DIR "/resources/") + name; }

// Compares in both directions: each expected id must be present with its class and text, and the
// equal sizes at the end then rule out any further widget with an id.
TEST(Templates, MainDialogHasEveryIdWithItsKindAndText) {
    std::map<int, UiWidget> want = {
        {100, {"QDialog", ""}},        {101, {"QLineEdit", ""}},
        {102, {"QLineEdit", ""}},      {103, {"QSpinBox", ""}},
        {104, {"QComboBox", ""}},      {105, {"QCheckBox", "Use Temp Drive"}},
        {1, {"QPushButton", "Start"}}, {2, {"QPushButton", "Cancel"}},
        {173, {"QPushButton", "Locate"}}, {174, {"QPushButton", "Locate"}},
        {175, {"QPushButton", "Help"}},
        // The additions beside the template's controls.
        {ids::kLongest, {"QCheckBox", "Longest line"}}, {ids::kLfEnds, {"QCheckBox", "LF line ends"}},
    };
    // A grid control's id is its column's base plus the row, and rows count from 1. Row 3's Start
    // is kKeyStartBase + 3, for example, and base + 0 is not used.
    for (int r = 1; r <= ids::kKeyRows; ++r) {
        want[ids::kKeyStartBase + r] = {"QSpinBox", ""};
        want[ids::kKeyLengthBase + r] = {"QSpinBox", ""};
        want[ids::kKeyDescBase + r] = {"QCheckBox", "Desc"};
        want[ids::kKeyNoCaseBase + r] = {"QCheckBox", "No Case"};
        want[ids::kKeyNumBase + r] = {"QCheckBox", "Num"};
        want[ids::kKeyFloatBase + r] = {"QCheckBox", "Float"};
    }
    QString title;
    auto got = ReadTemplate(Resource("main_dialog.ui"), &title);
    EXPECT_EQ(title, "Merva");
    for (const auto& [id, w] : want) {
        SCOPED_TRACE(id);
        // Must come before the got[id] lookups. On a missing id operator[] would insert an empty
        // entry, and the size comparison after the loop would then count it.
        ASSERT_TRUE(got.count(id));
        EXPECT_EQ(got[id].cls, w.cls);
        EXPECT_EQ(got[id].text, w.text);
    }
    EXPECT_EQ(got.size(), want.size()) << "no control beyond the template's";
}

// Checks the wording literally, spelling included, so a change to a help line in the template has
// to be made here too.
TEST(Templates, HelpDialogHasEveryLineAsWritten) {
    const std::map<int, QString> want = {
        {110, "MERVAPM"},
        {111, "Version 1.3"},
        {102, "Usage: mervapm [input file] [output file] [options] [-r max rec length] [key list]"},
        {101, "Options: -tc: for drive to put temp file on if space is low on default drive"},
        {103, "-c to autostart without dialog box (use for cmd files)"},
        {105, "Max Rec. Length: -r# needed if variable size records."},
        {106, "Field Options: a or + for ascending (default), d or - for descending"},
        {107, "c for case sensative (default), i for case insensative"},
        {108, "n for numeric fields, f for float fields"},
        {117, "Input File Name - Use Locate Button to Find File if started from icon"},
        {118, "Output File Name - Defaults to Input Name with .SRT extension"},
        {119, "Max Rec Length - Uses  first record for determining change if neccessary"},
        {120, "Use Temp Drive - Check box if default drive diskspace is low"},
        {121, "Temp Drive - Window use arrow keys to scroll through available drives"},
        {122, "Keys - Use arrow keys,buttons, or type in start position and length"},
        {123, "Select apporiate buttons for field attributes"},
    };
    QString title;
    auto got = ReadTemplate(Resource("help_dialog.ui"), &title);
    EXPECT_EQ(title, "Merva Help");
    for (const auto& [id, text] : want) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(got.count(id));
        EXPECT_EQ(got[id].cls, "QLabel");
        EXPECT_EQ(got[id].text, text);
    }
    ASSERT_TRUE(got.count(ids::kHelpDone));
    EXPECT_EQ(got[ids::kHelpDone].cls, "QPushButton");
    EXPECT_EQ(got[ids::kHelpDone].text, "DONE");
    ASSERT_TRUE(got.count(201));
    // The two beyond the table are the DONE button and id 201, both looked up just above. With the
    // table's 16 lines that makes 18 widgets with an id.
    EXPECT_EQ(got.size(), want.size() + 2);
    // The lines stand top to bottom in the template's order.
    HelpWindow help(nullptr, nullptr);
    // The expected order from top to bottom: name, version, then the help lines in the order of
    // kHelpLines, which is not the order of their numbers.
    std::vector<int> order{ids::kHelpName, ids::kHelpVersion};
    order.insert(order.end(), std::begin(ids::kHelpLines), std::end(ids::kHelpLines));
    // The window is not shown in this test, so the layout has to be run by hand. Before that,
    // geometry() holds no laid-out positions to compare.
    help.adjustSize();
    // Starts below zero so that a first line standing at y = 0 still passes the strict comparison.
    // Two lines at the same height fail it.
    int y = -1;
    for (int id : order) {
        QWidget* w = help.Controls().Widget(id);
        ASSERT_TRUE(w) << id;
        EXPECT_GT(w->geometry().y(), y) << id;
        y = w->geometry().y();
    }
}

// ---- The procedure on the widgets ---------------------------------------------------------------

struct Host : DialogHost {
    // Keeps a reference to the settings, so the ProgramState must outlive the host. The fixture
    // and OwnWindow both declare S before the host for that reason.
    explicit Host(ProgramState& s) : S(s) {}
    // Builds a fresh dialog procedure on the given controls and drops the one before it, if any.
    // Until this has run, MyDlgProc does nothing.
    void Attach(DialogControls& c) override { dlg = std::make_unique<MainDialog>(S, c); }
    // Has to run while the controls still exist, since the procedure was built on them. Calling it
    // again with no procedure attached does nothing.
    void Detach() override { dlg.reset(); }
    void MyDlgProc(Msg m, int id, Notify code) override {
        // Messages that arrive before Attach or after Detach are dropped here, for instance those
        // a window sends while it is being torn down.
        if (dlg) dlg->MyDlgProc(m, id, code);
    }
    // The merva:: qualifier matters: a plain AboutHelp would find this member, which takes the
    // same arguments, and would call itself without end.
    void AboutHelp(DialogControls& help, Msg m, int id) override { merva::AboutHelp(help, m, id); }
    // Points into the host itself, so the pointer lasts as long as the host does. The windows here
    // are declared after their host and therefore go first.
    const PreviewSource* Preview() const override { return &preview; }
    ProgramState& S;
    std::unique_ptr<MainDialog> dlg;
    PreviewModel preview;
};

// What a message box looked like when it was about to be run. The values are copied out, so tests
// can check them after the box itself is gone.
struct Shown {
    QString title, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    // Derived from the box having no parent widget, not from the window's state. A box for a
    // minimised window is made without a parent so that it can stand alone.
    bool ownerMinimised;
};

// Stands in for the user at each modal dialog: records what was about to be shown, gives the
// prepared answer and returns at once. Tests set answer and helpByClose before the click that
// opens a dialog, and read the recorded lists after it.
class TestControls : public QtControls {
public:
    using QtControls::QtControls;
    std::vector<Shown> boxes;
    std::vector<QFileDialog::AcceptMode> fileDialogs;
    std::vector<QString> helpTexts;  // the help dialog's lines, as shown
    QString answer;                  // the file the "user" picks; empty: cancel
    // Which way the help window is left: false clicks its DONE button, true closes the window.
    // Both must lead back to the main dialog.
    bool helpByClose = false;

protected:
    // Tells the dialogs apart by their class. Nothing in here runs a nested event loop of its own,
    // so the code that asked for the dialog carries on as soon as the answer is returned.
    int ExecModal(QDialog& d) override {
        if (auto* box = qobject_cast<QMessageBox*>(&d)) {
            boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                             box->parentWidget() == nullptr});
            // The box is never shown. It is answered with OK, which is the button the tests expect
            // on it.
            return QMessageBox::Ok;
        }
        if (auto* fd = qobject_cast<QFileDialog*>(&d)) {
            fileDialogs.push_back(fd->acceptMode());
            // An empty answer plays the user who cancels, and it is the initial state, so a test
            // that sets nothing gets a cancelled file dialog.
            if (answer.isEmpty()) return QDialog::Rejected;
            fd->selectFile(answer);
            // accept() is a protected slot of QFileDialog, so it is reached by name through the
            // meta-object. The dialog checks the selected file itself, and its own result() is
            // returned, so a refused choice does not pass for an accepted one.
            QMetaObject::invokeMethod(fd, "accept");
            return fd->result();
        }
        if (auto* help = qobject_cast<HelpWindow*>(&d)) {
            // The window is shown but not executed, so that the click or close below acts on a
            // visible window. The labels' texts are collected first.
            help->show();
            for (int id : ids::kHelpLines)
                helpTexts.push_back(qobject_cast<QLabel*>(help->Controls().Widget(id))->text());
            if (helpByClose)
                help->close();
            else
                QTest::mouseClick(help->Controls().Widget(ids::kHelpDone), Qt::LeftButton);
            // Returns -1 if the window is still open, which is neither Accepted nor Rejected, so a
            // DONE button that fails to close the window does not look like a normal end.
            return help->isVisible() ? -1 : help->result();
        }
        // A dialog that no test prepared for is a failure, and it is rejected rather than run, so
        // the test program cannot hang on it.
        ADD_FAILURE() << "unexpected modal dialog";
        return QDialog::Rejected;
    }
};

// A window of its own, for one case of a table.
struct OwnWindow {
    // The window is built with its own controls and then given the test's. The raw pointer is
    // taken before the move, because afterwards the window owns the object; t is valid only as
    // long as w.
    OwnWindow() {
        auto c = std::make_unique<TestControls>(&w, &h);
        t = c.get();
        w.UseControls(std::move(c));
    }
    // Runs before the members are destroyed, so the procedure is gone before w takes the controls
    // with it.
    ~OwnWindow() { h.Detach(); }
    // Once S holds the settings.
    void Open() {
        // InitDlg has to follow Attach, since the host drops messages without a procedure, and it
        // carries S into the fields. Anything put into S after this point is not taken from here
        // into the fields.
        h.Attach(*t);
        h.MyDlgProc(Msg::InitDlg, 0, Notify::None);
        w.show();
    }
    // The order of these members matters: h refers to S, and w and its controls refer to h.
    // Members are destroyed in reverse, so w goes first and S last.
    ProgramState S;
    Host h{S};
    DialogWindow w{&h};
    TestControls* t = nullptr;
};

// One window per test, wired like OwnWindow but as a fixture. A test fills S, calls Open(), acts
// on the widgets through W and Click, and waits with WaitFor for what happens later in the event
// loop. tc is null until Open() has run.
class QtDialogTest : public ::testing::Test {
protected:
    // Fill S before calling this, as InitDlg reads it. A failed ASSERT in here ends only this
    // function, and the test that called it goes on.
    void Open() {
        auto c = std::make_unique<TestControls>(&window, &host);
        tc = c.get();
        window.UseControls(std::move(c));
        host.Attach(*tc);
        host.MyDlgProc(Msg::InitDlg, 0, Notify::None);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWindowSystemMs));
    }
    // Takes the procedure down while the window and its controls, which are members of the
    // fixture, still exist. With nothing attached it does nothing.
    void TearDown() override { host.Detach(); }

    template <class T>
    T* W(int id) {
        // The cast gives null both for an id without a widget and for a widget of another class,
        // so a wrong T is reported just like a missing control. The failure is recorded with the
        // id and the null is still returned.
        auto* w = qobject_cast<T*>(tc->Widget(id));
        EXPECT_TRUE(w) << id;
        return w;
    }
    // Goes through a real mouse press and release, so focus changes that a click causes happen
    // too. The base class lets it serve push buttons and check boxes alike.
    void Click(int id) { QTest::mouseClick(W<QAbstractButton>(id), Qt::LeftButton); }
    bool Minimised() { return window.windowState() & Qt::WindowMinimized; }
    bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
        // Processes events between the checks, so timers, focus steps and results from other
        // threads get their turn. It returns false when the time runs out, which is why callers
        // wrap it in ASSERT_TRUE.
        return QTest::qWaitFor(cond, ms);
    }

    TempDir dir;
    ProgramState S;
    Host host{S};
    DialogWindow window{&host};
    TestControls* tc = nullptr;
};

// Covers the way from S into the widgets at InitDlg, the ranges of the spin boxes, and the temp
// drive list, which shows and hides with its check box.
TEST_F(QtDialogTest, ControlsCarryTheSettingsAndLimits) {
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 77;
    // The start position is kept counting from 0 and shown counting from 1: the 4 here appears as
    // 5 in row 1's Start below. The length 3 is shown unchanged.
    auto k = std::make_unique<KEYENTRY>(KEYENTRY{4, 3, 'd', 'i', 'f'});
    Enque(S.Keys, k);
    Open();
    EXPECT_EQ(window.windowTitle(), "Merva");
    EXPECT_FALSE(window.windowIcon().pixmap(32).isNull()) << "the program's icon is built in";
    EXPECT_EQ(W<QLineEdit>(ids::kInputName)->text().toStdString(), S.InputName);
    EXPECT_EQ(W<QLineEdit>(ids::kInputName)->maxLength(), 4095);
    EXPECT_EQ(W<QLineEdit>(ids::kOutputName)->text().toStdString(), S.OutName);
    auto* rec = W<QSpinBox>(ids::kRecLen);
    EXPECT_EQ(rec->minimum(), 0);
    EXPECT_EQ(rec->maximum(), 2147483647);
    EXPECT_EQ(rec->value(), 77);
    // Runs through all Start and all Length fields in one go. That relies on the Length ids
    // following directly after the Start ids; a gap would be reported by W as a missing widget.
    for (int id = ids::kKeyStartBase + 1; id <= ids::kKeyLengthBase + ids::kKeyRows; ++id) {
        EXPECT_EQ(W<QSpinBox>(id)->minimum(), 0) << id;
        EXPECT_EQ(W<QSpinBox>(id)->maximum(), 77) << id;
    }
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->value(), 5);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 1)->value(), 3);
    EXPECT_TRUE(W<QCheckBox>(ids::kKeyDescBase + 1)->isChecked());
    EXPECT_TRUE(W<QCheckBox>(ids::kKeyNoCaseBase + 1)->isChecked());
    EXPECT_FALSE(W<QCheckBox>(ids::kKeyNumBase + 1)->isChecked());
    EXPECT_TRUE(W<QCheckBox>(ids::kKeyFloatBase + 1)->isChecked());
    auto* drives = W<QComboBox>(ids::kTempDrive);
    EXPECT_TRUE(drives->isEditable());
    EXPECT_GT(drives->count(), 0) << "the mount points are listed";
    EXPECT_EQ(drives->currentText(), "") << "listing picks no directory";
    EXPECT_FALSE(drives->isVisible());
    EXPECT_TRUE(W<QPushButton>(ids::kStart)->isDefault());

    // The list's label goes with it.
    QLabel* label = nullptr;
    // The label carries no id, so it is found by its text. text() returns a copy, so removing the
    // mnemonic's mark leaves the label itself alone.
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->text().remove('&') == "Temp Drive:") label = l;
    ASSERT_TRUE(label);
    EXPECT_FALSE(label->isVisible());
    // The first click shows the list and its label, and the second hides both again, so the two
    // must move together in each direction.
    Click(ids::kUseTemp);
    EXPECT_TRUE(drives->isVisible());
    EXPECT_TRUE(label->isVisible());
    Click(ids::kUseTemp);
    EXPECT_FALSE(drives->isVisible());
    EXPECT_FALSE(label->isVisible());
}

TEST_F(QtDialogTest, LeavingTheLengthFieldSetsTheRowLimits) {
    S.RecLen = 50;
    Open();
    // A widget has the focus only while its window is active, so the focus steps below would not
    // happen without waiting for this.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWindowSystemMs));
    auto* rec = W<QSpinBox>(ids::kRecLen);
    rec->setFocus();
    ASSERT_TRUE(WaitFor([&] { return rec->hasFocus(); }, 5000));
    QCoreApplication::processEvents();  // the input field's focus-lost comes first
    rec->setValue(12);  // as typed: the field holds it while it has the focus
    QCoreApplication::processEvents();
    // The rows keep the limit 50 from S.RecLen while the 12 is still being edited; the new limit
    // is applied when the focus leaves the field.
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 1)->maximum(), 50) << "not before the field is left";
    QTest::keyClick(rec, Qt::Key_Tab);
    ASSERT_TRUE(WaitFor([&] { return S.RecLen == 12; }, 5000))
        << S.RecLen;
    // A row further down than row 1, which was checked above, so that the new limit is seen to
    // reach past the first row.
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 8)->maximum(), 12);
}

TEST_F(QtDialogTest, LeavingTheInputFieldDerivesTheOutputName) {
    // The expected length comes from the first line alone: 7 characters plus CR and LF make 9. The
    // shorter second line plays no part.
    WriteFile(dir / "data.txt", "1234567\r\nab\r\n");
    // An output name set beforehand is replaced as well once a new input name is entered: the test
    // expects data.SRT, not typed.out.
    S.OutName = dir / "typed.out";
    Open();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWindowSystemMs));
    auto* in = W<QLineEdit>(ids::kInputName);
    in->setFocus();
    ASSERT_TRUE(WaitFor([&] { return in->hasFocus(); }, 5000));
    QTest::keyClicks(in, QString::fromStdString(dir / "data.txt"));
    // Moving the focus is what sets off the derivation. Its effect on S is waited for, since it
    // need not have happened when setFocus returns.
    W<QLineEdit>(ids::kOutputName)->setFocus();
    ASSERT_TRUE(WaitFor([&] { return S.RecLen == 9; }, 5000)) << S.RecLen;
    EXPECT_EQ(W<QLineEdit>(ids::kOutputName)->text().toStdString(), dir / "data.SRT");
    EXPECT_EQ(W<QSpinBox>(ids::kRecLen)->value(), 9);
}

TEST_F(QtDialogTest, StartSortsAndShowsTheCompletionBox) {
    WriteFile(dir / "in.txt", "charlie 3\r\nalpha 1\r\nbravo 2\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 20;
    Open();
    Click(ids::kStart);
    // The sort may already be over when the click returns. So either the window is still minimised
    // for the run or the box has come; asking for the minimised state alone would depend on
    // timing.
    EXPECT_TRUE(Minimised() || !tc->boxes.empty());
    ASSERT_TRUE(WaitFor([&] { return !tc->boxes.empty(); }));
    const Shown& box = tc->boxes.front();
    EXPECT_EQ(box.title, "Mervapm Status");
    // The clock is the machine's: only the form of the elapsed time is fixed.
    EXPECT_TRUE(QRegularExpression("^Sort Finished: 3 Records\n processed in \\d+:[0-5]\\d MM:SS\n$")
                    .match(box.text)
                    .hasMatch())
        << box.text.toStdString();
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    // The counterpart is in the failure test, where the window is restored first and the box
    // therefore has it as its parent.
    EXPECT_TRUE(box.ownerMinimised) << "the box stands alone while its window is minimised";
    EXPECT_EQ(ReadFile(dir / "in.SRT"), "alpha 1\r\nbravo 2\r\ncharlie 3\r\n");
    // A finished sort ends the dialog: once the completion box is answered the controls count as
    // dismissed and the window is gone.
    EXPECT_TRUE(tc->Dismissed());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(S.errcode, 0);
}

TEST_F(QtDialogTest, EnterPressesStart) {
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 5;
    Open();
    // Return is sent to a plain text field, which has no use for it, so it goes on to the dialog's
    // default button.
    QTest::keyClick(W<QLineEdit>(ids::kOutputName), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return !tc->boxes.empty(); }));
    EXPECT_EQ(tc->boxes[0].title, "Mervapm Status");
    EXPECT_EQ(ReadFile(dir / "in.SRT"), "a\r\nb\r\n");
}

// A new input name typed and Start pressed at once: by Enter in the field, or by a click whose
// press and release come together. The output and record length follow the new name.
TEST_F(QtDialogTest, StartRightAfterTypingANewInputSortsThatInput) {
    // The lines are already in sorted order, so the output must equal the input. The first line is
    // far longer than the 3 set below, so a sort still using small.txt's length would fail instead
    // of passing unnoticed.
    const std::string other = "a first line longer than small's record length\r\nzz\r\n";
    for (bool enter : {true, false}) {
        SCOPED_TRACE(enter ? "Enter" : "click");
        TempDir d;
        WriteFile(d / "small.txt", "b\r\na\r\n");
        WriteFile(d / "other.txt", other);
        OwnWindow o;
        ProgramState& St = o.S;
        DialogWindow& w = o.w;
        TestControls* t = o.t;
        St.InputName = d / "small.txt";
        St.OutName = d / "small.SRT";
        // Fits small.txt exactly: one character plus CR and LF.
        St.RecLen = 3;
        o.Open();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w, kWindowSystemMs));
        auto* in = qobject_cast<QLineEdit*>(t->Widget(ids::kInputName));
        in->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return in->hasFocus(); }, 5000));
        in->selectAll();
        QTest::keyClicks(in, QString::fromStdString(d / "other.txt"));
        // No events are processed between the last typed character and this key or click, so the
        // field's focus-lost step has had no separate chance to run before Start is pressed.
        if (enter)
            QTest::keyClick(in, Qt::Key_Return);
        else
            QTest::mouseClick(t->Widget(ids::kStart), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !t->boxes.empty(); }, 60000));
        EXPECT_EQ(t->boxes[0].title, "Mervapm Status") << t->boxes[0].text.toStdString();
        EXPECT_EQ(ReadFile(d / "other.SRT"), other);
        // The full listing also proves that no small.SRT was written and that no temporary file
        // stayed behind.
        EXPECT_EQ(d.List(), (std::vector<std::string>{"other.SRT", "other.txt", "small.txt"}))
            << "nothing under the previous input's output name";
    }
}

// The length field's focus-lost step runs before the click that took the focus: a length typed
// and Start clicked at once is the sort's length.
TEST_F(QtDialogTest, ALengthTypedRightBeforeStartIsTheSortsLength) {
    WriteFile(dir / "in.txt", "0123456789\r\nabcdefghij\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 3;  // too short for these lines: code 1 if the sort used it
    Open();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWindowSystemMs));
    auto* rec = W<QSpinBox>(ids::kRecLen);
    rec->setFocus();
    ASSERT_TRUE(WaitFor([&] { return rec->hasFocus(); }, 5000));
    rec->selectAll();
    QTest::keyClicks(rec, "20");
    Click(ids::kStart);
    ASSERT_TRUE(WaitFor([&] { return !tc->boxes.empty(); }));
    EXPECT_EQ(tc->boxes[0].title, "Mervapm Status") << tc->boxes[0].text.toStdString();
    EXPECT_EQ(S.RecLen, 20u);
    EXPECT_EQ(ReadFile(dir / "in.SRT"), "0123456789\r\nabcdefghij\r\n");
}

// The opposite of a finished sort: the window comes back, the timer stops, Start can be pressed
// again and the dialog stays open for another try.
TEST_F(QtDialogTest, FailureShowsTheErrorBoxAndRestoresTheWindow) {
    S.InputName = dir / "missing.txt";
    S.OutName = dir / "out.txt";
    Open();
    Click(ids::kStart);
    ASSERT_TRUE(WaitFor([&] { return !tc->boxes.empty(); }));
    const Shown& box = tc->boxes.front();
    EXPECT_EQ(box.title, "Program Error");
    // The reason below the message.
    EXPECT_EQ(box.text.toStdString(),
              "Unable to open input file\n" + dir / "missing.txt" + ": No such file or directory");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_FALSE(box.ownerMinimised) << "restored before the box";
    EXPECT_FALSE(Minimised());
    EXPECT_FALSE(tc->Timer().isActive());
    EXPECT_TRUE(W<QPushButton>(ids::kStart)->isEnabled());
    EXPECT_FALSE(tc->Dismissed());
    EXPECT_EQ(window.windowTitle(), "Merva");
    EXPECT_EQ(S.errcode, 37);
}

std::string LongInput() {
    std::string s;
    s.reserve(60u << 20);
    // A fixed start value for a xorshift generator, so each run sorts the same data. It must not
    // be zero, because xorshift would then produce zeros without end.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // Fills up to 60 << 20 = 62,914,560 bytes and finishes the line it is in. A line has at most
    // 20 digits, 20 characters of text and the CR and LF, 42 in all, which fits the record length
    // of 64 used below.
    while (s.size() < (60u << 20)) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s += std::to_string(x) + " line of a long sort\r\n";
    }
    return s;
}

TEST_F(QtDialogTest, CancelDuringALongSortLeavesNoFileBehind) {
    // Written once, outside the loop, because a cancelled sort must leave the input as it is for
    // the next round.
    WriteFile(dir / "in.txt", LongInput());
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how == 0 ? "Cancel button" : how == 1 ? "Esc" : "closing the window");
        OwnWindow o;
        ProgramState& St = o.S;
        Host& h = o.h;
        DialogWindow& w = o.w;
        TestControls* t = o.t;
        St.InputName = dir / "in.txt";
        St.OutName = dir / "in.SRT";
        St.RecLen = 64;
        St.MemOption = 1u << 20;
        // The working directory is the one that is listed at the end of the round, so a temporary
        // file left by the cancelled sort would be found there.
        St.workdisk = dir.path();
        o.Open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, kWindowSystemMs));
        QTest::mouseClick(t->Widget(ids::kStart), Qt::LeftButton);
        ASSERT_TRUE(h.dlg->Running());
        // Every control but Cancel looks disabled and takes no input, labels included.
        for (QWidget* x : w.findChildren<QWidget*>()) {
            // The id property marks the dialog's own controls. Qt's inner widgets, such as the
            // line edit inside a spin box, do not carry it and are passed over.
            if (x->property(kIdProperty).isValid() && x != t->Widget(ids::kCancel)) {
                EXPECT_FALSE(x->isEnabled()) << x->objectName().toStdString();
            }
        }
        for (QLabel* l : w.findChildren<QLabel*>()) {
            // A label with a buddy belongs to a field, so it has to be greyed together with that
            // field.
            if (l->buddy()) {
                EXPECT_FALSE(l->isEnabled()) << l->text().toStdString();
            }
        }
        EXPECT_TRUE(t->Widget(ids::kCancel)->isEnabled());
        EXPECT_TRUE(w.windowTitle().startsWith("Merva - ")) << w.windowTitle().toStdString();
        while (St.progress->bytesRead == 0) QTest::qWait(1);
        // Reached only after the worker has read some bytes, so the cancel hits a sort that is
        // really under way and not one that has yet to begin.
        if (how == 0)
            QTest::mouseClick(t->Widget(ids::kCancel), Qt::LeftButton);
        else if (how == 1)
            QTest::keyClick(&w, Qt::Key_Escape);
        else
            w.close();
        // The window's thread went on at once; the window goes when the worker has stopped.
        EXPECT_FALSE(t->Widget(ids::kCancel)->isEnabled());
        // Dismissal waits for the worker thread, hence the long limit. The checks after it then
        // see a state that no longer changes.
        ASSERT_TRUE(QTest::qWaitFor([&] { return t->Dismissed(); }, 60000));
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(h.dlg->Running());
        // Cancelling is no error: no box comes up and errcode stays 0.
        EXPECT_TRUE(t->boxes.empty());
        EXPECT_EQ(St.errcode, 0);
        EXPECT_EQ(dir.List(), std::vector<std::string>{"in.txt"});
    }
}

TEST_F(QtDialogTest, LocateAndHelpGoThroughTheirDialogs) {
    WriteFile(dir / "pick.txt", "123\r\n");
    S.InputName = dir / "orig.txt";
    S.OutName = dir / "orig.out";
    Open();
    Click(ids::kLocateInput);  // cancelled
    EXPECT_EQ(W<QLineEdit>(ids::kInputName)->text().toStdString(), dir / "orig.txt");
    // From here on the user picks a file. The dialog above was cancelled with an empty answer and
    // left the field as it was.
    tc->answer = QString::fromStdString(dir / "pick.txt");
    Click(ids::kLocateInput);
    EXPECT_EQ(W<QLineEdit>(ids::kInputName)->text().toStdString(), dir / "pick.txt");
    // A located input takes the same path as a typed one: the output name follows it, and the
    // orig.out set at the start is replaced.
    EXPECT_EQ(W<QLineEdit>(ids::kOutputName)->text().toStdString(), dir / "pick.SRT");
    tc->answer = QString::fromStdString(dir / "new.out");
    Click(ids::kLocateOutput);
    EXPECT_EQ(S.OutName, dir / "new.out");
    // One entry per opened dialog: the cancelled input dialog, the answered one, and the one for
    // the output, which must ask for a file to save.
    EXPECT_EQ(tc->fileDialogs, (std::vector<QFileDialog::AcceptMode>{
                                   QFileDialog::AcceptOpen, QFileDialog::AcceptOpen,
                                   QFileDialog::AcceptSave}));

    Click(ids::kHelp);
    ASSERT_EQ(tc->helpTexts.size(), std::size(ids::kHelpLines));
    EXPECT_EQ(tc->helpTexts.front(),
              "Usage: mervapm [input file] [output file] [options] [-r max rec length] [key list]");
    tc->helpByClose = true;
    Click(ids::kHelp);
    // Each opening of the help appends all its lines again, so twice the count means that the
    // window opened a second time.
    EXPECT_EQ(tc->helpTexts.size(), 2 * std::size(ids::kHelpLines));
    EXPECT_TRUE(window.isVisible()) << "help returns to the main dialog";
    EXPECT_FALSE(tc->Dismissed());
}

// ---- The preview pane --------------------------------------------------------------------------

class QtPreviewTest : public QtDialogTest {
protected:
    // The ticked toggle is kept in the settings, which all tests of this program share. Without
    // removing it, the next test's window would start with the pane shown.
    void TearDown() override {
        QtDialogTest::TearDown();
        QSettings(kSettingsOrganisation, kSettingsApplication).remove(kPreviewShownKey);
    }
    // The toggle has no control id, so it is found by its object name. The window is a parameter
    // because one test looks at several.
    QCheckBox* Toggle(QWidget& w) { return w.findChild<QCheckBox*>("previewToggle"); }
    PreviewPane* Pane(QWidget& w) { return w.findChild<PreviewPane*>(); }
    bool ReadyWith(const QString& status) {
        // The text is read on another thread and handed back through the event loop, so the status
        // changes some time after the action that caused it.
        return WaitFor([&] { return Pane(window)->Status() == status; }, 10000);
    }
    void Activate() {
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWindowSystemMs));
    }
    // Drags across columns from..to on the second line of the text.
    void Drag(uint64_t from, uint64_t to) {
        PreviewView& v = Pane(window)->View();
        // One and a half line heights below the top of the text is the middle of the second line.
        // With a line height of 16 that is 24, and the second line covers 16 to 31.
        int y = v.BodyTop() + v.LineHeight() * 3 / 2;
        // Two pixels inside the column's left edge, so that the point does not land on the border
        // to the column before.
        auto x = [&](uint64_t c) { return v.ColumnX(c) + 2; };
        QTest::mousePress(v.viewport(), Qt::LeftButton, {}, QPoint(x(from), y));
        // A move on the way makes this a drag with the button held down, like a user's, rather
        // than a jump from press to release.
        QTest::mouseMove(v.viewport(), QPoint((x(from) + x(to)) / 2, y));
        QTest::mouseMove(v.viewport(), QPoint(x(to), y));
        QTest::mouseRelease(v.viewport(), Qt::LeftButton, {}, QPoint(x(to), y));
    }
    // The colour the body shows at column c, below the last line.
    QColor BodyColour(uint64_t c) {
        PreviewView& v = Pane(window)->View();
        // grab() paints the viewport into an image, so the colour can be read without a visible
        // screen. The point lies near the lower edge, where four lines of text do not reach and
        // only the background or a key's tint shows.
        QImage img = v.viewport()->grab().toImage();
        return img.pixelColor(v.ColumnX(c) + 2, v.viewport()->height() - 3);
    }
};

// The first three fields start in columns 1, 9 and 29 on each line. The drags in the tests below
// pick these columns.
std::string Inventory() {
    return "A42445  kite red            tools          573      73.14\r\n"
           "A11265  lamp red            Garden          11      9.474\r\n"
           "A82238  drill small         Tools          386      4.191\r\n"
           "A15439  drill blue          KITCHEN        824      74.48\r\n";
}

// Follows a user through several drags and checks which row each one fills: a free row by default,
// or the row whose Start or Length was clicked into just before.
TEST_F(QtPreviewTest, DraggingAcrossColumnsFillsAKeyRowAndDrawsItsRange) {
    WriteFile(dir / "inventory.txt", Inventory());
    S.InputName = dir / "inventory.txt";
    S.RecLen = 60;
    Open();
    EXPECT_FALSE(Pane(window)->isVisible()) << "hidden until asked for";
    int narrow = window.width();
    Toggle(window)->click();
    ASSERT_TRUE(Pane(window)->isVisible());
    ASSERT_TRUE(ReadyWith("inventory.txt: all 4 lines"));
    EXPECT_GT(window.width(), narrow) << "the pane sits beside the dialog";
    window.resize(narrow + 800, window.height());  // room for all columns on a small screen
    // Mouse events need a point inside the viewport, and the drags below reach column 70, so the
    // test waits until the wider layout has taken effect.
    ASSERT_TRUE(WaitFor([&] { return Pane(window)->View().ColumnX(72) < Pane(window)->View().viewport()->width(); }, 5000));
    // Taken before there is a key, as the reference for "no tint" in the comparisons below.
    const QColor plain = BodyColour(20);

    Drag(29, 38);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->value(), 29);
    // Both ends count: 38 - 29 + 1 = 10.
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 1)->value(), 10);
    QColor tint = BodyColour(33);
    EXPECT_NE(tint, plain) << "the range is drawn";
    EXPECT_GT(tint.red(), tint.blue()) << "in row 1's orange";
    // Column 39 is the first one after the range 29 to 38, so the tint must end exactly there.
    EXPECT_EQ(BodyColour(39), plain);

    // A Length typed into the row moves the range at once.
    W<QSpinBox>(ids::kKeyLengthBase + 1)->setValue(12);
    // With the length 12 the range runs from 29 to 40 and now takes in column 39, without a new
    // read of the file.
    EXPECT_EQ(BodyColour(39), tint);

    // The next drag takes the next free row, past the record's end cut at the record length.
    Drag(70, 50);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 2)->value(), 50);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 2)->value(), 11);

    // An option ticked in row 1 leaves the focus there; the next drag still fills a free row.
    Activate();
    EXPECT_EQ(Pane(window)->Note(), "Drag across columns (or Shift+arrows) to fill row 3");
    QTest::mouseClick(W<QCheckBox>(ids::kKeyNoCaseBase + 1), Qt::LeftButton);
    ASSERT_TRUE(W<QCheckBox>(ids::kKeyNoCaseBase + 1)->hasFocus());
    Drag(1, 6);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->value(), 29) << "row 1 keeps its key";
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 1)->value(), 12);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 3)->value(), 1);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 3)->value(), 6);

    // Clicked into row 1's Length, the drag replaces row 1's key, and the pane says so first.
    auto* len1 = W<QSpinBox>(ids::kKeyLengthBase + 1);
    // The reason for the focus matters: the test stands for a click into the field. Reaching a
    // field by Tab, as further down, does not make its row the target.
    len1->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(WaitFor([&] { return len1->hasFocus(); }, 5000));
    EXPECT_EQ(Pane(window)->Note(), "The next drag replaces the key of row 1");
    Drag(2, 4);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->value(), 2);
    EXPECT_EQ(len1->value(), 3);
    // The next free row stays empty, so the drag replaced row 1's key and did not fill a second
    // row as well.
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 4)->value(), 0);
    EXPECT_TRUE(len1->hasFocus()) << "the drag keeps the focus";
    // The focus moved on by Tab: a drag fills the next free row again.
    QTest::keyClick(len1, Qt::Key_Tab);
    EXPECT_EQ(Pane(window)->Note(), "Drag across columns (or Shift+arrows) to fill row 4");
    EXPECT_TRUE(tc->boxes.empty());
}

TEST_F(QtPreviewTest, TheSampleFollowsTheKeysAndThePaneFollowsTheInputField) {
    WriteFile(dir / "nums.txt", "10 b\r\n9  a\r\n100c\r\n-5 d\r\n");
    S.InputName = dir / "nums.txt";
    S.RecLen = 10;
    // The key covers the first three columns, so the lines compare as "10 ", "9  ", "100" and "-5
    // ".
    auto k = std::make_unique<KEYENTRY>(KEYENTRY{0, 3, 'a', 'c', 'n'});
    Enque(S.Keys, k);
    Open();
    Toggle(window)->click();
    ASSERT_TRUE(ReadyWith("nums.txt: all 4 lines"));
    PreviewPane* pane = Pane(window);
    EXPECT_EQ(pane->View().Order(), (std::vector<std::size_t>{0, 1, 2, 3})) << "the file's order";
    pane->ShowSorted(true);
    EXPECT_EQ(pane->View().Order(), (std::vector<std::size_t>{3, 0, 2, 1})) << "as text";
    Click(ids::kKeyNumBase + 1);
    EXPECT_EQ(pane->View().Order(), (std::vector<std::size_t>{3, 1, 0, 2})) << "as numbers";
    Click(ids::kKeyDescBase + 1);
    EXPECT_EQ(pane->View().Order(), (std::vector<std::size_t>{2, 0, 1, 3}));

    // The input field's focus-lost step brings the preview of the new name; a missing file is
    // a plain line in the pane, not a box.
    Activate();
    auto* in = W<QLineEdit>(ids::kInputName);
    // First a name that does not exist, then the good one again, so the pane is also seen to
    // recover from the missing file.
    for (const std::string& name : {std::string("gone.txt"), std::string("nums.txt")}) {
        in->setFocus();
        ASSERT_TRUE(WaitFor([&] { return in->hasFocus(); }, 5000));
        in->setText(QString::fromStdString(dir / name));
        W<QLineEdit>(ids::kOutputName)->setFocus();
        ASSERT_TRUE(ReadyWith(name == "gone.txt" ? "gone.txt: no such file" : "nums.txt: all 4 lines"))
            << pane->Status().toStdString();
    }
    EXPECT_TRUE(tc->boxes.empty());

    // The toggle is remembered for the next run.
    host.Detach();
    {
        // A second window with its own state stands for the next run. The only thing it shares
        // with the first is the stored setting.
        ProgramState St;
        Host h(St);
        DialogWindow again(&h);
        h.Attach(again.Controls());
        h.MyDlgProc(Msg::InitDlg, 0, Notify::None);
        EXPECT_TRUE(Toggle(again)->isChecked());
        // Unticks the box, which stores the new state. The third window then has to come up
        // unticked, so both values are seen to be kept.
        Toggle(again)->click();
        h.Detach();
    }
    DialogWindow third(nullptr);
    EXPECT_FALSE(Toggle(third)->isChecked());
    host.Attach(*tc);
}

// ---- Start acts on what the fields show --------------------------------------------------------

QWidget* Focused() { return QApplication::focusWidget(); }

// Gives w the focus as a click would, and waits until it has it.
bool FocusByClick(QWidget* w) {
    // The mouse reason makes the widget believe it was clicked into. False comes back if the
    // window does not let it have the focus within five seconds.
    w->setFocus(Qt::MouseFocusReason);
    return QTest::qWaitFor([&] { return w->hasFocus(); }, 5000);
}

// Selects the old content first, so the typed text replaces it. The focus stays in the field
// afterwards, so whatever happens on leaving it has not happened yet when this returns.
void TypeInto(QWidget* w, const QString& text) {
    ASSERT_TRUE(FocusByClick(w));
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
    if (auto* sp = qobject_cast<QSpinBox*>(w)) sp->selectAll();
    QTest::keyClicks(w, text);
}

// Where the values come from: put into S before the window opens, or typed into the fields
// afterwards.
enum class Origin { CommandLine, Typed };
// How Start is pressed. EnterIn takes the field from the table; the others do not use it.
enum class Press { TabThenEnter, Click, EnterIn, ClickAfterErrorBox };

// Every way of pressing Start, with the values from the command line or typed: the sort uses
// the output name and record length shown, and no file the user did not name changes.
TEST(StartAsShown, EveryWayOfPressingStartTakesTheFieldsAsShown) {
    // The first line is 5 characters plus CR and LF, which gives the 7. The second line has 20
    // characters, so a sort that falls back to the derived length fails instead of passing by
    // luck.
    const std::string input = "short\r\na longer second line\r\n";  // derived length 7: too short
    struct Way {
        const char* what;
        Press press;
        int field;  // for EnterIn
    };
    const Way ways[] = {
        {"Tab out of the input field, Tab to the output field, Enter", Press::TabThenEnter, 0},
        {"a click on Start right after the input field", Press::Click, 0},
        {"Enter in the input field", Press::EnterIn, ids::kInputName},
        {"Enter in the output field", Press::EnterIn, ids::kOutputName},
        {"Enter in the length field", Press::EnterIn, ids::kRecLen},
        {"Enter in row 1's Start", Press::EnterIn, ids::kKeyStartBase + 1},
        {"Enter on the Longest line box", Press::EnterIn, ids::kLongest},
        {"a click on Start after an error box", Press::ClickAfterErrorBox, 0},
    };
    // Both origins with all eight ways make 16 runs, each with its own directory and window, so
    // nothing carries over from one run to the next.
    for (Origin origin : {Origin::CommandLine, Origin::Typed}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(origin == Origin::Typed ? "typed; " : "command line; ") + way.what);
            TempDir d;
            WriteFile(d / "in.txt", input);
            // This is the output name that would be derived from in.txt. Its content is checked at
            // the end, so a sort that uses the derived name instead of the shown one is caught.
            WriteFile(d / "in.SRT", "precious\r\n");
            OwnWindow o;
            if (origin == Origin::CommandLine) {
                o.S.InputName = d / "in.txt";
                o.S.OutName = d / "out.txt";
                o.S.RecLen = 200;
            }
            o.Open();
            o.w.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&o.w, kWindowSystemMs));
            auto* in = o.t->Widget(ids::kInputName);
            auto* rec = qobject_cast<QSpinBox*>(o.t->Widget(ids::kRecLen));
            // The order of typing matters. Leaving the input field derives the output name and the
            // length, so these two are typed after it and must then hold against every way of
            // pressing Start.
            if (origin == Origin::Typed) {
                TypeInto(in, QString::fromStdString(d / "in.txt"));
                QTest::keyClick(in, Qt::Key_Tab);
                // No waiting here: the Tab key's focus change has already run the derivation when
                // keyClick returns.
                ASSERT_EQ(rec->value(), 7) << "a new name derives the length";
                TypeInto(o.t->Widget(ids::kOutputName), QString::fromStdString(d / "out.txt"));
                TypeInto(rec, "200");  // the focus stays in the field
            }
            // An ASSERT in here leaves only the lambda. The checks on the files after it still run
            // and show the outcome.
            auto press = [&](Press how, int field) {
                switch (how) {
                    case Press::TabThenEnter:
                        ASSERT_TRUE(FocusByClick(in));
                        QTest::keyClick(in, Qt::Key_Tab);
                        // The first Tab stops at a control between the two fields and the second
                        // reaches the output field, as the ASSERT below confirms. The input name
                        // has not changed, so passing through its field must not derive anything
                        // anew.
                        QTest::keyClick(Focused(), Qt::Key_Tab);
                        ASSERT_EQ(Focused(), o.t->Widget(ids::kOutputName));
                        QTest::keyClick(Focused(), Qt::Key_Return);
                        break;
                    case Press::Click:
                        ASSERT_TRUE(FocusByClick(in));
                        QTest::mouseClick(o.t->Widget(ids::kStart), Qt::LeftButton);
                        break;
                    case Press::EnterIn:
                        // With typed values the length field already has the focus and the 200
                        // just typed is not yet committed. Enter then goes straight to it, which
                        // is the case worth testing.
                        if (!(field == ids::kRecLen && origin == Origin::Typed)) {
                            ASSERT_TRUE(FocusByClick(o.t->Widget(field)));
                        }
                        QTest::keyClick(Focused(), Qt::Key_Return);
                        break;
                    case Press::ClickAfterErrorBox: break;
                }
            };
            if (way.press == Press::ClickAfterErrorBox) {
                // Too short a length, typed and confirmed with Enter: the sort fails.
                TypeInto(rec, "7");
                QTest::keyClick(rec, Qt::Key_Return);
                ASSERT_TRUE(QTest::qWaitFor([&] { return !o.t->boxes.empty(); }, 60000));
                ASSERT_EQ(o.t->boxes[0].title, "Program Error");
                EXPECT_EQ(o.t->boxes[0].text.toStdString(),
                          "Error: Maximum Record length exceeded in record\nrecord 2 is 20 "
                          "characters; set Maximum Record Length to 21 or more, or tick Longest line");
                // The box is recorded before the run has fully ended, and Start is disabled while
                // a sort runs, so the second click has to wait for this.
                ASSERT_TRUE(QTest::qWaitFor([&] { return !o.h.dlg->Running(); }, 5000));
                TypeInto(rec, "200");
                QTest::mouseClick(o.t->Widget(ids::kStart), Qt::LeftButton);
            } else {
                press(way.press, way.field);
            }
            // Looks at the last box, since after the error case the first one is still in the
            // list. The empty() test has to come first, as back() needs at least one element.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return !o.t->boxes.empty() && o.t->boxes.back().title == "Mervapm Status"; }, 60000))
                << (o.t->boxes.empty() ? "no box" : o.t->boxes.back().text.toStdString());
            EXPECT_EQ(o.S.RecLen, 200u);
            EXPECT_EQ(ReadFile(d / "out.txt"), "a longer second line\r\nshort\r\n");
            EXPECT_EQ(ReadFile(d / "in.SRT"), "precious\r\n") << "a file the user did not name";
            EXPECT_EQ(ReadFile(d / "in.txt"), input);
            EXPECT_EQ(d.List(), (std::vector<std::string>{"in.SRT", "in.txt", "out.txt"}));
        }
    }
}

// Enter presses the button that has the keyboard focus; only without one does it press Start.
TEST(StartAsShown, EnterOnAFocusedButtonPressesThatButton) {
    // Each button is tried on a fresh window, and the checks at the end tell from the id which
    // single effect is allowed.
    for (int id : {ids::kCancel, ids::kHelp, ids::kLocateInput, ids::kLocateOutput}) {
        SCOPED_TRACE(id);
        TempDir d;
        WriteFile(d / "in.txt", "b\r\na\r\n");
        WriteFile(d / "out.txt", "an output that exists\r\n");
        OwnWindow o;
        o.S.InputName = d / "in.txt";
        o.S.OutName = d / "out.txt";
        o.S.RecLen = 10;
        o.Open();
        o.w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&o.w, kWindowSystemMs));
        QWidget* button = o.t->Widget(id);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, 5000));
        QTest::keyClick(button, Qt::Key_Return);
        // There is no event to wait for when nothing should happen. This gives a sort started by
        // mistake a moment to show itself.
        QTest::qWait(50);
        EXPECT_FALSE(o.h.dlg->Running()) << "no sort started";
        EXPECT_EQ(ReadFile(d / "out.txt"), "an output that exists\r\n");
        EXPECT_EQ(d.List(), (std::vector<std::string>{"in.txt", "out.txt"}));
        EXPECT_TRUE(o.t->boxes.empty());
        // One line serves all four buttons: the dialog may be dismissed by Cancel and must not be
        // by the others. The two checks below do the same for the help and the file dialogs.
        EXPECT_EQ(o.t->Dismissed(), id == ids::kCancel);
        EXPECT_EQ(o.t->helpTexts.empty(), id != ids::kHelp);
        EXPECT_EQ(o.t->fileDialogs.size(), id == ids::kLocateInput || id == ids::kLocateOutput ? 1u : 0u);
    }
}

// A FIFO's writer, waiting for its reader; it writes its lines once one comes, and can be held
// back with the FIFO open until the test lets it finish.
struct FifoWriter {
    // Forks a child that opens the FIFO for writing and sends first and then rest. With gated set
    // it stops between the two until Release(). The strings are taken by value, so the child has
    // its own copies before it starts.
    FifoWriter(const std::string& path, std::string first, std::string rest, bool gated) {
        // Carries the signal to go on: the child reads one byte from it and the parent keeps the
        // writing end. Each side closes the end it does not use, so the child sees end of file if
        // the parent goes away.
        int g[2];
        EXPECT_EQ(::pipe(g), 0);
        gate = g[1];
        pid = ::fork();
        if (pid == 0) {
            ::close(g[1]);
            // Opening a FIFO for writing blocks until somebody opens it for reading. That wait is
            // what Waiting() looks for.
            int fd = ::open(path.c_str(), O_WRONLY);
            // Each failing step has its own exit code, 3 to 6, which the tests print through
            // Status(). _exit leaves the child without running the parent's exit handlers or
            // destructors.
            if (fd < 0) ::_exit(3);
            if (::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) ::_exit(4);
            char c;
            // A result other than 1 means the gate closed without a release; the child then ends
            // with 5 and does not write the rest.
            if (gated && ::read(g[0], &c, 1) != 1) ::_exit(5);
            if (::write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) ::_exit(6);
            ::_exit(0);
        }
        ::close(g[0]);
    }
    ~FifoWriter() {
        // WNOHANG returns 0 while the child is still running, and then it is killed and collected.
        // A child that has already ended is collected by this very call. The test for pid > 0
        // matters, because kill with -1 would signal every process it may reach.
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(gate);
    }
    // In the kernel's wait for a reader of the FIFO.
    bool Waiting() const {
        // Linux names here the kernel function a process sleeps in. If the file cannot be read,
        // the line stays empty and the answer is false.
        std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
        std::string w;
        std::getline(f, w);
        return w == "wait_for_partner";
    }
    // Meant for a gated writer, which waits for this one byte before it sends the rest.
    void Release() { EXPECT_EQ(::write(gate, "x", 1), 1); }
    // Blocks until the child has ended, so a gated writer has to be released first. The result is
    // a wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
    int Status() {
        int st = -1;
        ::waitpid(pid, &st, 0);
        // Tells the destructor that the child is already collected; its number may by then belong
        // to another process.
        pid = -1;
        return st;
    }
    // The child's process id, or -1 when the fork failed or Status() has collected the child.
    pid_t pid = -1;
    // The writing end of the gate, held by the parent until the destructor closes it.
    int gate = -1;
};

// With Preview ticked, a FIFO named as the input is looked at, never opened: its writer still
// waits, and the sort gets every line.
TEST(StartAsShown, ThePreviewNeverOpensAFifo) {
    // Set before the window is built, so the pane is shown from the start and looks at the input
    // without a click on the toggle.
    QSettings(kSettingsOrganisation, kSettingsApplication).setValue(kPreviewShownKey, true);
    for (Origin origin : {Origin::CommandLine, Origin::Typed}) {
        SCOPED_TRACE(origin == Origin::Typed ? "typed" : "command line");
        TempDir d;
        const std::string fifo = d / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        FifoWriter writer(fifo, "b\n", "a\n", false);
        // The writer has to be blocked in its open before the window exists. From then on, a
        // change in Waiting() can only mean that somebody has opened the FIFO.
        ASSERT_TRUE(QTest::qWaitFor([&] { return writer.Waiting(); }, 10000));
        OwnWindow o;
        if (origin == Origin::CommandLine) {
            o.S.InputName = fifo;
            o.S.OutName = d / "out.txt";
        }
        o.Open();
        auto* pane = o.w.findChild<PreviewPane*>();
        ASSERT_TRUE(pane->isVisible());
        o.w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&o.w, kWindowSystemMs));
        if (origin == Origin::Typed) {
            TypeInto(o.t->Widget(ids::kInputName), QString::fromStdString(fifo));
            QTest::keyClick(Focused(), Qt::Key_Tab);
            // The name has no extension to replace, so .SRT is appended to it.
            EXPECT_EQ(qobject_cast<QLineEdit*>(o.t->Widget(ids::kOutputName))->text().toStdString(),
                      d / "fifo.SRT");
            TypeInto(o.t->Widget(ids::kOutputName), QString::fromStdString(d / "out.txt"));
        }
        const QString said = "fifo is not a regular file: its lines are read only by the sort";
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->Status() == said; }, 10000))
            << pane->Status().toStdString();
        // Shown, hidden and shown again, and the length field left: each reads the input anew.
        auto* toggle = o.w.findChild<QCheckBox*>("previewToggle");
        // Two clicks, the first to hide the pane and the second to show it again.
        toggle->click();
        toggle->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->Status() == said; }, 10000));
        // The status already had this text before the toggling, so the wait above can end at once.
        // The extra time lets the renewed look at the input take place before the writer is
        // checked.
        QTest::qWait(100);
        EXPECT_TRUE(writer.Waiting()) << "the writer still waits for its reader";
        QTest::mouseClick(o.t->Widget(ids::kStart), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !o.t->boxes.empty(); }, 60000));
        EXPECT_EQ(o.t->boxes[0].title, "Mervapm Status") << o.t->boxes[0].text.toStdString();
        // The lines come in ending with LF and go out ending with CR LF, the sort's default.
        EXPECT_EQ(ReadFile(d / "out.txt"), "a\r\nb\r\n");
        int st = writer.Status();
        // Exit code 0 means that both writes went through, so the reader that finally came was the
        // sort and it took all the lines.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
    }
    // This test is not built on the preview fixture, so it removes the setting itself.
    QSettings(kSettingsOrganisation, kSettingsApplication).remove(kPreviewShownKey);
}

// While a sort runs the pane is read-only: its box, tabs, text and drags are disabled, so the
// rows keep the keys the sort was started with.
TEST_F(QtPreviewTest, ThePaneRestsWhileASortRuns) {
    // The preview needs a regular file to show lines that can be dragged across, because a FIFO's
    // lines are not shown. The input is switched to the FIFO after the key has been set.
    WriteFile(dir / "inventory.txt", Inventory());
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    S.InputName = dir / "inventory.txt";
    S.OutName = dir / "out.txt";
    S.RecLen = 60;
    Open();
    Toggle(window)->click();
    ASSERT_TRUE(ReadyWith("inventory.txt: all 4 lines"));
    // Puts 9 and the length 20 - 9 + 1 = 12 into row 1. The checks during the run expect exactly
    // these values.
    Drag(9, 20);
    ASSERT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->value(), 9);
    // The sort reads a FIFO whose writer holds it open until the test lets it finish.
    FifoWriter writer(fifo, "b\n", "a\n", true);
    Activate();
    W<QLineEdit>(ids::kInputName)->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(WaitFor([&] { return W<QLineEdit>(ids::kInputName)->hasFocus(); }, 5000));
    W<QLineEdit>(ids::kInputName)->setText(QString::fromStdString(fifo));
    W<QLineEdit>(ids::kOutputName)->setFocus(Qt::MouseFocusReason);
    // Leaving the input field also derives a new output name, so the test waits for this step
    // before it sets the output name. The other way round, the derived name would replace out.txt.
    ASSERT_TRUE(WaitFor([&] { return S.InputName == fifo; }, 5000));
    W<QLineEdit>(ids::kOutputName)->setText(QString::fromStdString(dir / "out.txt"));
    Click(ids::kStart);
    ASSERT_TRUE(host.dlg->Running());
    // The writer leaves its wait as soon as the sort opens the FIFO. Since it is gated, the sort
    // cannot finish while the checks below run.
    ASSERT_TRUE(WaitFor([&] { return !writer.Waiting(); }, 10000)) << "the sort opened the FIFO";
    PreviewPane* pane = Pane(window);
    EXPECT_FALSE(Toggle(window)->isEnabled());
    EXPECT_FALSE(pane->isEnabled());
    EXPECT_FALSE(pane->View().isEnabled());
    EXPECT_FALSE(pane->findChild<QTabBar*>("previewTabs")->isEnabled());
    const bool shown = pane->isVisible();
    // click() does nothing on a disabled button, so the pane's visibility has to stay as it was.
    Toggle(window)->click();
    EXPECT_EQ(pane->isVisible(), shown) << "the box cannot be toggled";
    if (pane->isVisible()) Drag(30, 40);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->value(), 9);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 1)->value(), 12);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 2)->value(), 0) << "no drag reached a row";
    // Lets the writer send its second line and close the FIFO, which gives the sort its end of
    // input.
    writer.Release();
    ASSERT_TRUE(WaitFor([&] { return !tc->boxes.empty(); }));
    EXPECT_EQ(tc->boxes[0].title, "Mervapm Status") << tc->boxes[0].text.toStdString();
    // Sorted by the key the sort was started with (columns 9..20, past these short lines).
    EXPECT_EQ(ReadFile(dir / "out.txt"), "b\r\na\r\n");
    int st = writer.Status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A line longer than the record length is counted in the status line; its button sets the
// length field to fit, and the dialog takes that length as its own.
TEST_F(QtPreviewTest, TheStatusLineCountsTooLongLinesAndItsButtonFitsTheLength) {
    WriteFile(dir / "in.txt", "short\r\na line of twenty chars\r\nmid length\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "out.txt";
    // Too short for the lines of 22 and 10 characters, and enough for "short" with its 5, so two
    // of the three are counted.
    S.RecLen = 8;
    Open();
    Toggle(window)->click();
    const QString status = "in.txt: all 3 lines; 2 of them are longer than the record length "
                           "allows, the longest 22 characters";
    ASSERT_TRUE(ReadyWith(status)) << Pane(window)->Status().toStdString();
    auto* fit = window.findChild<QPushButton*>("previewFit");
    ASSERT_TRUE(fit->isVisible());
    // One more than the longest line: 22 + 1 = 23.
    EXPECT_EQ(fit->text().remove('&'), "Widen the record length to 23");
    // Sets the field and also makes the dialog take the value over, without the focus passing
    // through the length field: S and the rows' limits are checked directly after it.
    fit->click();
    EXPECT_EQ(W<QSpinBox>(ids::kRecLen)->value(), 23);
    EXPECT_EQ(S.RecLen, 23u);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->maximum(), 23);
    // With 23 no line is too long any more, so the count drops out of the status and the button
    // hides.
    ASSERT_TRUE(ReadyWith("in.txt: all 3 lines"));
    EXPECT_FALSE(fit->isVisible());
    Click(ids::kStart);
    ASSERT_TRUE(WaitFor([&] { return !tc->boxes.empty(); }));
    EXPECT_EQ(tc->boxes[0].title, "Mervapm Status") << tc->boxes[0].text.toStdString();
}

// The keyboard reaches everything: mnemonics on every label and button, the Tab order as the
// controls stand, the pane's tabs and text, and columns picked with Shift and the arrows.
TEST_F(QtPreviewTest, EveryControlIsReachedByKeyboard) {
    WriteFile(dir / "inventory.txt", Inventory());
    S.InputName = dir / "inventory.txt";
    S.RecLen = 60;
    Open();
    Toggle(window)->click();
    ASSERT_TRUE(ReadyWith("inventory.txt: all 4 lines"));
    // In Qt a doubled & stands for a plain ampersand, so a single one followed by another
    // character is what marks a mnemonic.
    const QRegularExpression mnemonic("&[^&]");
    // Shared by the buttons and the labels below, because two controls of one window with the same
    // letter would compete for the same Alt shortcut.
    std::set<QChar> top;  // letters outside the key grid: no two alike
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(&window) || b->text().isEmpty()) continue;
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_TRUE(mnemonic.match(b->text()).hasMatch());
        // A button without an id, such as the toggle, gives 0 here. That lies below the key grid's
        // ids, so its letter is checked along with the others.
        int id = b->property(kIdProperty).toInt();
        // The grid repeats the same captions in each row, so its letters cannot be unique and are
        // left out of this check.
        if (id < ids::kKeyStartBase || id > ids::kKeyFloatBase + ids::kKeyRows) {
            // Compared in lower case, since a shortcut does not depend on the case of the letter
            // in the caption.
            QChar c = b->text().at(b->text().indexOf('&') + 1).toLower();
            EXPECT_TRUE(top.insert(c).second) << "letter " << c.toLatin1() << " twice";
        }
    }
    for (QLabel* l : window.findChildren<QLabel*>()) {
        if (!l->buddy()) continue;
        SCOPED_TRACE(l->text().toStdString());
        EXPECT_TRUE(mnemonic.match(l->text()).hasMatch());
        if (!l->objectName().startsWith("row")) {
            QChar c = l->text().at(l->text().indexOf('&') + 1).toLower();
            EXPECT_TRUE(top.insert(c).second) << "letter " << c.toLatin1() << " twice";
        }
    }
    // Tab from the length field on: Use Temp Drive, LF line ends, Preview, Longest line.
    Activate();
    std::vector<QWidget*> chain;
    QWidget* w = W<QSpinBox>(ids::kRecLen);
    // The focus chain is a ring, so the walk ends when it comes back to the length field. The
    // limit of 1000 keeps a broken chain from looping for ever.
    for (int i = 0; i < 1000 && w; ++i, w = w->nextInFocusChain()) {
        if (i > 0 && w == W<QSpinBox>(ids::kRecLen)) break;
        // The chain also holds widgets that Tab passes over, such as labels and hidden controls;
        // these are left out, and what remains is the order a user meets.
        if (w->focusPolicy() & Qt::TabFocus && w->isVisibleTo(&window)) chain.push_back(w);
    }
    // Gives the position in the chain, or the chain's size for a widget that Tab does not reach.
    // That is why the last comparison checks the view against the size: it proves that the view is
    // in the chain at all.
    auto at = [&](QWidget* x) { return std::find(chain.begin(), chain.end(), x) - chain.begin(); };
    EXPECT_LT(at(W<QCheckBox>(ids::kUseTemp)), at(W<QCheckBox>(ids::kLfEnds)));
    EXPECT_LT(at(W<QCheckBox>(ids::kLfEnds)), at(Toggle(window)));
    EXPECT_LT(at(Toggle(window)), at(W<QCheckBox>(ids::kLongest)));
    EXPECT_LT(at(W<QCheckBox>(ids::kLongest)), at(W<QSpinBox>(ids::kKeyStartBase + 1)));
    PreviewPane* pane = Pane(window);
    auto* tabs = pane->findChild<QTabBar*>("previewTabs");
    EXPECT_LT(at(W<QPushButton>(ids::kHelp)), at(tabs));
    EXPECT_LT(at(tabs), at(&pane->View()));
    EXPECT_LT(at(&pane->View()), static_cast<long>(chain.size()));

    // The tabs by the arrow keys; the text's columns by Shift and the arrows.
    tabs->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitFor([&] { return tabs->hasFocus(); }, 5000));
    QTest::keyClick(tabs, Qt::Key_Right);
    EXPECT_EQ(tabs->currentIndex(), 1);
    QTest::keyClick(tabs, Qt::Key_Left);
    EXPECT_EQ(tabs->currentIndex(), 0);
    QTest::keyClick(tabs, Qt::Key_Tab);
    ASSERT_TRUE(pane->View().hasFocus());
    // The keyboard's column starts at 1, so eight steps lead to 9.
    for (int i = 0; i < 8; ++i) QTest::keyClick(&pane->View(), Qt::Key_Right);  // column 9
    // Shift held down through the arrows (QTest would let it go after each key).
    for (int i = 0; i < 11; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::ShiftModifier);
        // Eleven steps with Shift extend the pick from column 9 to column 20, which makes the 12
        // columns expected below.
        QApplication::sendEvent(&pane->View(), &press);
    }
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 1)->value(), 0) << "not before Shift is let go";
    QKeyEvent letGo(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier);
    // Letting go of Shift completes the pick and puts it into the first free row, as releasing the
    // mouse does for a drag.
    QApplication::sendEvent(&pane->View(), &letGo);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyStartBase + 1)->value(), 9);
    EXPECT_EQ(W<QSpinBox>(ids::kKeyLengthBase + 1)->value(), 12);
    // Enter there is Start's, as everywhere but on a button.
    EXPECT_FALSE(host.dlg->Running());
}

// The window keeps still: the grid's widths do not follow the record length, the window
// narrows again after a wide file, the headings stay over their columns, and the title bar
// stays on the screen.
TEST_F(QtPreviewTest, TheWindowKeepsStill) {
    // The widths are first taken at 80 and then compared with those at 0 and at 5. A spin box
    // sizes itself by its largest value unless told otherwise, so its width would follow the
    // number of digits.
    S.RecLen = 80;
    Open();
    auto* start1 = W<QSpinBox>(ids::kKeyStartBase + 1);
    const int width80 = start1->width();
    SetRanges(*tc, ids::kKeyStartBase + 1, ids::kKeyLengthBase + ids::kKeyRows, 0);
    // Makes the layout run now, so that a changed size hint would show in the width at once.
    window.layout()->activate();
    EXPECT_EQ(start1->width(), width80) << "record length 0";
    SetRanges(*tc, ids::kKeyStartBase + 1, ids::kKeyLengthBase + ids::kKeyRows, 5);
    window.layout()->activate();
    EXPECT_EQ(start1->width(), width80) << "record length 5";

    // Each part of the defaults heading over its own column, also when the window widens.
    auto centreOver = [&](const char* part, int id) {
        QWidget* h = window.findChild<QLabel*>(part);
        QWidget* c = W<QWidget>(id);
        // Compares the left edges of the heading and the control, both mapped into the window's
        // coordinates because they may have different parents. Up to 4 pixels apart counts as
        // aligned.
        int hx = h->mapTo(&window, QPoint(0, 0)).x(), cx = c->mapTo(&window, QPoint(0, 0)).x();
        return std::abs(hx - cx) <= 4;
    };
    // The first round checks the window as it is and the second one 400 pixels wider, where
    // stretching columns would pull the headings and the boxes apart.
    for (int extra : {0, 400}) {
        window.resize(window.width() + extra, window.height());
        window.layout()->activate();
        SCOPED_TRACE(extra);
        EXPECT_TRUE(centreOver("defaultsHeading1", ids::kKeyDescBase + 1));
        EXPECT_TRUE(centreOver("defaultsHeading2", ids::kKeyNoCaseBase + 1));
        EXPECT_TRUE(centreOver("defaultsHeading3", ids::kKeyNumBase + 1));
    }

    // A wide file widens the window with the pane; a narrow one narrows it again.
    WriteFile(dir / "wide.txt", std::string(300, 'w') + "\r\n");
    WriteFile(dir / "narrow.txt", "n\r\n");
    Toggle(window)->click();
    Activate();
    auto* in = W<QLineEdit>(ids::kInputName);
    // What the window's content asks for, within nine tenths of the screen; a real window
    // system confirms a new size when it gets to it.
    auto settled = [&] {
        const int room = window.screen()->availableGeometry().width() * 9 / 10;
        // The width the content asks for, capped at nine tenths of the screen but not below the
        // minimum. On a screen 1000 wide, for example, a hint of 1500 gives 900, unless the
        // minimum is larger still.
        const int want = std::max(std::min(window.sizeHint().width(), room),
                                  window.minimumSizeHint().width());
        return WaitFor([&] { return std::abs(window.width() - want) <= 4; }, 5000);
    };
    // Enters the name as a user would, by going into the field and leaving it again, then waits
    // for the text to be read and after that for the window to take its new width.
    auto load = [&](const std::string& name, const QString& status) {
        in->setFocus(Qt::MouseFocusReason);
        in->setText(QString::fromStdString(dir / name));
        W<QLineEdit>(ids::kOutputName)->setFocus(Qt::MouseFocusReason);
        return ReadyWith(status) && settled();
    };
    ASSERT_TRUE(load("narrow.txt", "narrow.txt: its only line")) << window.width();
    const int narrow = window.width();
    ASSERT_TRUE(load("wide.txt", "wide.txt: its only line")) << window.width();
    const int wide = window.width();
    // The offscreen screen is too small to tell the two apart, Xvfb's is not.
    if (narrow + 40 < window.screen()->availableGeometry().width() * 9 / 10) {
        EXPECT_GT(wide, narrow + 40);
    }
    // The way back is the point of the test: a window that only ever grew would pass the steps
    // above and fail here.
    ASSERT_TRUE(load("narrow.txt", "narrow.txt: its only line")) << "back from " << wide;
    EXPECT_NEAR(window.width(), narrow, 4) << "back from " << wide;

    // Placed above or left of the screen, it comes back with its title bar in view.
    const QRect room = window.screen()->availableGeometry();
    // Puts the upper left corner outside the usable area on both axes, so both have to be
    // corrected. The checks use frameGeometry, which includes the title bar.
    window.move(room.left() - 300, room.top() - 200);
    KeepOnScreen(window);
    EXPECT_GE(window.frameGeometry().top(), room.top());
    EXPECT_GE(window.frameGeometry().left(), room.left());
}

// Tab and CR are drawn, not left to fonts that lack their pictures: a tab is an arrow along the
// middle of its column, a CR a line down the right of its column.
TEST(PreviewMarks, TabAndCrAreDrawnInTheirColumns) {
    PreviewView v;
    v.resize(400, 200);
    // Turns the control characters into the visible characters the pane works with. The result is
    // UTF-8 and is converted to code points below, since the view holds one code point per column.
    std::string shown = VisibleText("a\tb\rc");
    QList<uint> points = QString::fromStdString(shown).toUcs4();
    v.SetLines({std::u32string(points.begin(), points.end())}, {0}, {false}, 0);
    v.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&v, kWindowSystemMs));
    QImage img = v.viewport()->grab().toImage();
    const int top = v.BodyTop(), h = v.LineHeight();
    // Column 30 lies far to the right of the five characters, so its colour is the plain
    // background that inked() compares with.
    const QColor base = img.pixelColor(v.ColumnX(30), top + h / 2);
    auto inked = [&](int x, int y) { return img.pixelColor(x, y) != base; };
    const int cellW = v.ColumnX(3) - v.ColumnX(2);
    // Column 2, the tab: ink along most of its middle row.
    int along = 0;
    // Looks at the middle row and its two neighbours, because rounding may move the stroke by a
    // pixel. With a cell 8 wide, 6 positions are tested and at least 5 must be inked.
    for (int x = v.ColumnX(2) + 1; x < v.ColumnX(3) - 1; ++x)
        along += inked(x, top + h / 2) || inked(x, top + h / 2 - 1) || inked(x, top + h / 2 + 1);
    EXPECT_GE(along, cellW - 3) << "the tab's arrow";
    // Column 4, the CR: ink down its right side above the middle.
    int down = 0;
    // Two pixels before column 5 begins, so on the right side of column 4. The pixel on either
    // side counts too.
    const int right = v.ColumnX(5) - 2;
    // The quarter of the line height above the middle. With a height of 16 these are the 4 rows
    // from 4 to 7, and at least 3 of them must be inked.
    for (int y = top + h / 4; y < top + h / 2; ++y)
        down += inked(right, y) || inked(right - 1, y) || inked(right + 1, y);
    EXPECT_GE(down, h / 4 - 1) << "the CR's stroke";
    // A blank column stays blank.
    for (int x = v.ColumnX(8); x < v.ColumnX(9); ++x) EXPECT_FALSE(inked(x, top + h / 2));
}

// Builds the boxes without running them, to check how each kind maps to an icon and a button.
TEST(MessageBoxes, TitlesButtonsAndIcons) {
    auto status = MakeMessageBox(nullptr, BoxKind::Status, "Mervapm Status", "done");
    EXPECT_EQ(status->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(status->standardButtons(), QMessageBox::Ok);
    auto error = MakeMessageBox(nullptr, BoxKind::Error, "Program Error", "I/O error on output file");
    EXPECT_EQ(error->icon(), QMessageBox::Critical);
    EXPECT_EQ(error->windowTitle(), "Program Error");
    EXPECT_EQ(error->text(), "I/O error on output file");
    // With OK as the default button, Enter answers the box.
    EXPECT_EQ(error->defaultButton(), error->button(QMessageBox::Ok));
}

}  // namespace
}  // namespace merva::qt

int main(int argc, char** argv) {
    // Has to be set before QApplication is built, which picks its platform then. A value already
    // in the environment is kept, so the same tests can run against a real window system.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The dialogs' settings go to a place of the tests' own, never the user's.
    QTemporaryDir settings;
    // Applies to QSettings objects created after this call, so it has to come before the tests.
    // The directory lives until main returns and is then removed together with the settings in it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
