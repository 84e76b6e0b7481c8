// The preview pane beside the main dialog: the head of the input in a fixed-width font under a
// column ruler, each key row's columns drawn on it in the row's colour, the same lines sorted by
// the rows' keys, and a range dragged across the columns put into a key row.
#pragma once

#include <QAbstractScrollArea>
#include <QWidget>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "frontend/dialog/preview_source.h"

class QDialog;
class QGridLayout;
class QLabel;
class QPushButton;
class QTabBar;

namespace merva::qt {

// The text with its ruler and key strips; shows lines in the order it is given.
class PreviewView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit PreviewView(QWidget* parent = nullptr);
    // firstCut: the first line was cut at the head's limit.
    void SetLines(std::vector<std::u32string> lines, std::vector<std::size_t> order,
                  std::vector<bool> tooLong, uint32_t recLen, bool firstCut = false);
    void SetMarks(std::vector<PreviewMark> marks);
    // Where column c (1-based) starts in the viewport, and the column under x.
    int ColumnX(uint64_t column) const;
    uint64_t ColumnAt(int x) const;
    // Top of the first line, below the ruler and the key strips.
    int BodyTop() const;
    int LineHeight() const { return lineH_; }
    // The lines in the order shown, as indices into the file's lines.
    const std::vector<std::size_t>& Order() const { return order_; }
    QSize sizeHint() const override;

signals:
    // Columns first..last were dragged across, in either order.
    void Dragged(uint64_t from, uint64_t to);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void UpdateScrollBars();
    uint64_t Columns() const;
    int Lanes() const;

    std::vector<std::u32string> lines_;
    std::vector<std::size_t> order_;
    std::vector<bool> tooLong_;
    std::vector<PreviewMark> marks_;
    uint32_t recLen_ = 0;
    int cellW_ = 8, lineH_ = 16, gutterW_ = 40, laneH_ = 14;
    // A drag in progress: its anchor column and the column under the mouse.
    std::optional<uint64_t> anchor_;
    uint64_t current_ = 0;
    QPoint pressAt_;
    bool moved_ = false;
    bool firstCut_ = false;
    // The keyboard's column and, while Shift is held, where its pick began.
    uint64_t cursor_ = 1;
    std::optional<uint64_t> keyAnchor_;
};

class PreviewPane : public QWidget {
    Q_OBJECT
public:
    // widgets: the dialog's controls by id, whose key rows the pane reads, colours and fills.
    PreviewPane(const PreviewSource* source, std::map<int, QWidget*> widgets,
                std::map<int, QWidget*> rowLabels, QWidget* parent = nullptr);
    ~PreviewPane() override;

    // The input and record length the dialog works with now.
    void SetInput(const std::string& name, uint32_t recLen);
    // The sorted sample instead of the file's order.
    void ShowSorted(bool sorted);
    PreviewView& View() { return *view_; }
    QString Status() const;
    // The rows as the grid holds them now.
    std::vector<PreviewRow> Rows() const;
    // The pane's controls in the order Tab reaches them.
    std::vector<QWidget*> TabOrder() const;
    QString Note() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Reload();
    void Loaded(unsigned generation, PreviewText text);
    void Relayout();
    void Pick(uint64_t from, uint64_t to);
    // The key row whose Start or Length holds w (or is w), 0 for any other widget.
    int RowOfFocus(QWidget* w) const;
    // Which row the next drag fills, below the text.
    void ShowNote();
    QString NextRowText() const;
    void ColourRows(bool on);

    const PreviewSource* source_;
    std::map<int, QWidget*> widgets_;
    std::map<int, QWidget*> rowLabels_;
    QLabel* status_;
    QPushButton* fit_;
    QTabBar* tabs_;
    PreviewView* view_;
    QLabel* note_;
    std::string name_;
    uint32_t recLen_ = 0;
    bool stale_ = true;  // the input changed while the pane was hidden
    PreviewText text_;
    PreviewLayout layout_;
    bool reading_ = false;
    int clickedRow_ = 0;  // the row the user has just clicked into; 0: none

    // The reader: takes the latest request, reads on its own thread, hands the text back to
    // the pane's thread. Last, so it stops before the rest goes.
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::optional<std::pair<unsigned, std::string>> request_;
    unsigned generation_ = 0;
    std::jthread reader_;
};

// Puts a pane beside the main dialog's template, and its "Preview" toggle into the template's free
// cell left of "Temp Drive:". The pane is hidden until the toggle is ticked; the toggle's state is
// kept for the next run.
PreviewPane* AddPreview(QDialog& dialog, QGridLayout& settings, const PreviewSource* source);

// Where the toggle's state is kept.
inline constexpr const char* kSettingsOrganisation = "mervapm";
inline constexpr const char* kSettingsApplication = "mervapm";
inline constexpr const char* kPreviewShownKey = "preview/shown";

}  // namespace merva::qt
