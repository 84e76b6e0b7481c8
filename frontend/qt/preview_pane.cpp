/*
 * Shows the head of the input file beside the dialog and lets columns be dragged to fill a sort
 * key's fields. A reader thread loads the text and posts it to the GUI thread, where Relayout
 * combines it with the key rows and the record length and passes lines and marks to the view. The
 * view paints them and reports picked columns, which the pane turns into spin box values; those
 * changes lead back to Relayout. The source must outlive the pane and bear a Read on the reader
 * thread while the GUI thread calls Layout or Pick.
 */
#include "frontend/qt/preview_pane.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QTabBar>
#include <QVBoxLayout>
#include <algorithm>

#include "frontend/mervapm.h"
#include "frontend/qt/qt_view.h"

namespace merva::qt {

namespace {

constexpr const char* kRowColourProperty = "previewColour";
constexpr int kShownLines = 20;  // lines in view before it scrolls
constexpr int kShownColumns = 90;

QColor Rgb(uint32_t rgb, int alpha = 255) {
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha);
}

// Weighted brightness times 1000, as the weights add up to 1000; the limit is 128. Pure red gives
// 255 * 299 = 76245 and counts as dark, yellow gives 225930 and does not.
bool Dark(uint32_t rgb) {
    int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return r * 299 + g * 587 + b * 114 < 128000;
}

// The marks the model puts in for control bytes and the columns of a character's later bytes.
bool IsMark(char32_t c) { return (c >= 0x2400 && c <= 0x2421) || c == 0x00B7 || c == 0xFFFD; }

// Makes a window that wide, within its screen (narrower too, so it shrinks back after a wide
// file), moving it left where its right edge would leave the screen.
void FitWidth(QWidget& win, int width) {
    QScreen* screen = win.screen();
    QRect room = screen ? screen->availableGeometry() : QRect();
    if (screen) width = std::min(width, room.width() * 9 / 10);
    // Applied after the screen limit, so the layout's minimum wins when the two conflict.
    width = std::max(width, win.minimumSizeHint().width());
    if (width == win.width()) return;
    win.resize(width, win.height());
    // Measured after the resize, with the window frame included. Without a screen, room is empty
    // and the result means nothing, hence the test of screen before it is used.
    int over = win.frameGeometry().right() - room.right();
    if (screen && over > 0) win.move(std::max(room.left(), win.x() - over), win.y());
}

// One interval covers both columns of the grid because their ids adjoin: Start is 118 to 125 and
// Length 126 to 133. Renumbering either base breaks this test.
bool IsStartOrLength(int id) {
    return id > ids::kKeyStartBase && id <= ids::kKeyLengthBase + ids::kKeyRows;
}

// Tab and CR have no control pictures in the common fonts: they are drawn; the other control
// bytes use their pictures where the font has them, else a small box.
void DrawMark(QPainter& p, const QRect& cell, char32_t ch, const QColor& colour) {
    p.save();
    p.setPen(QPen(colour, 1));
    const int l = cell.left() + 1, r = cell.right() - 1, mid = cell.center().y();
    const int head = std::max(2, cell.width() / 4);
    if (ch == 0x2409) {  // tab: an arrow to the right with a bar
        p.drawLine(l, mid, r, mid);
        p.drawLine(r, mid, r - head, mid - head);
        p.drawLine(r, mid, r - head, mid + head);
        p.drawLine(r, mid - head, r, mid + head);
    } else if (ch == 0x240D) {  // CR: down and back to the left
        const int top = mid - cell.height() / 4;
        p.drawLine(r, top, r, mid);
        p.drawLine(r, mid, l, mid);
        p.drawLine(l, mid, l + head, mid - head);
        p.drawLine(l, mid, l + head, mid + head);
    } else if (ch == 0x00B7 || ch == 0xFFFD || QFontMetrics(p.font()).inFontUcs4(ch)) {
        p.drawText(cell, Qt::AlignCenter, QString::fromUcs4(&ch, 1));
    } else {
        p.drawRect(cell.adjusted(2, cell.height() / 4, -2, -cell.height() / 4));
    }
    p.restore();
}

// The key row a widget of the grid belongs to, 0 for any other.
int RowOfId(int id) {
    // The base itself is excluded since rows count from 1. That matters where ranges meet: 125 is
    // the Length base but also the Start field of row 8, and it comes out as 8.
    for (int base : {ids::kKeyStartBase, ids::kKeyLengthBase, ids::kKeyDescBase,
                     ids::kKeyNoCaseBase, ids::kKeyNumBase, ids::kKeyFloatBase})
        if (id > base && id <= base + ids::kKeyRows) return id - base;
    return 0;
}

}  // namespace

// ---- PreviewView ------------------------------------------------------------------------------

PreviewView::PreviewView(QWidget* parent) : QAbstractScrollArea(parent) {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    setFont(fixed);
    viewport()->setFont(fixed);
    QFontMetrics fm(fixed);
    // ColumnAt divides by the cell width, so it must not be zero.
    cellW_ = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
    lineH_ = fm.height();
    gutterW_ = fm.horizontalAdvance(QStringLiteral("00!")) + 8;
    QFont small = fixed;
    // paintEvent scales its strip font by the same 0.8; the two must agree or the row numbers no
    // longer fit their lanes.
    small.setPointSizeF(fixed.pointSizeF() * 0.8);
    laneH_ = QFontMetrics(small).height() + 2;
    // Reached by Tab (columns are then picked with Shift and the arrows); a click leaves the
    // focus where it was, so a row just clicked into stays the one a drag fills.
    setFocusPolicy(Qt::TabFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    horizontalScrollBar()->setSingleStep(cellW_);
}

// Lines come in file order, and order lists indexes into them in display order. paintEvent uses
// those indexes unchecked, so each must be below the number of lines; tooLong may be shorter. The
// size hint depends on the widest line, hence updateGeometry.
void PreviewView::SetLines(std::vector<std::u32string> lines, std::vector<std::size_t> order,
                           std::vector<bool> tooLong, uint32_t recLen, bool firstCut) {
    lines_ = std::move(lines);
    firstCut_ = firstCut;
    order_ = std::move(order);
    tooLong_ = std::move(tooLong);
    recLen_ = recLen;
    UpdateScrollBars();
    updateGeometry();
    viewport()->update();
}

// Marks can add lanes, which push the body down and leave room for fewer lines, and can reach past
// the longest line, so both scroll ranges are worked out again.
void PreviewView::SetMarks(std::vector<PreviewMark> marks) {
    marks_ = std::move(marks);
    UpdateScrollBars();
    viewport()->update();
}

// One more than the widest extent, which leaves an empty column at the right. With a record length
// of 81, lines of up to 80 characters and no mark beyond, the result is 82.
uint64_t PreviewView::Columns() const {
    uint64_t n = recLen_;
    for (const auto& l : lines_) n = std::max<uint64_t>(n, l.size());
    for (const auto& m : marks_) n = std::max(n, m.last);
    return n + 1;
}

int PreviewView::Lanes() const {
    int n = 0;
    for (const auto& m : marks_) n = std::max(n, m.lane + 1);
    return n;
}

// The 8 pixels are the 6 in which the ruler's ticks stand plus a gap of 2 above the first strip;
// paintEvent builds on the same figures.
int PreviewView::BodyTop() const { return lineH_ + 8 + Lanes() * laneH_; }

// Left edge of a column counted from 1, in viewport coordinates. With a gutter of 32, cells of 8
// and no scrolling, column 5 starts at 32 + 4 * 8 = 64.
int PreviewView::ColumnX(uint64_t column) const {
    return gutterW_ + static_cast<int>((column - 1) * static_cast<uint64_t>(cellW_)) -
           horizontalScrollBar()->value();
}

// Inverse of ColumnX: in the same example x = 64 to 71 gives column 5. Positions left of the first
// column give 1, but there is no upper limit, so a drag can run past the end of the lines.
uint64_t PreviewView::ColumnAt(int x) const {
    int off = x - gutterW_ + horizontalScrollBar()->value();
    return off <= 0 ? 1 : static_cast<uint64_t>(off / cellW_) + 1;
}

QSize PreviewView::sizeHint() const {
    // The width follows the file up to 90 columns, beyond which the view scrolls; the height
    // allows for 20 lines however few there are.
    int cols = static_cast<int>(std::min<uint64_t>(Columns(), kShownColumns));
    int f = 2 * frameWidth();
    return {gutterW_ + cols * cellW_ + verticalScrollBar()->sizeHint().width() + f,
            BodyTop() + kShownLines * lineH_ + horizontalScrollBar()->sizeHint().height() + f};
}

void PreviewView::UpdateScrollBars() {
    // Capped at 1048576 columns before the multiplication, so that a huge record length cannot
    // overflow int at ordinary cell widths.
    int width = gutterW_ + static_cast<int>(std::min<uint64_t>(Columns(), 1u << 20)) * cellW_;
    horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    int visible = std::max(1, (viewport()->height() - BodyTop()) / lineH_);
    // The vertical bar counts lines, not pixels: its value is the position in order_ of the top
    // line shown.
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(order_.size()) - visible));
    verticalScrollBar()->setPageStep(visible);
}

void PreviewView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBars();
}

// Paints from back to front: key tints and selection under the text, then the record edge, the
// gutter, the ruler and the strips. Horizontal positions come from ColumnX, so they follow the
// scroll bar; the clip rectangles keep scrolled content out of the gutter.
void PreviewView::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const QPalette& pal = palette();
    const int w = viewport()->width(), h = viewport()->height();
    const int top = BodyTop();
    p.fillRect(0, 0, w, h, pal.color(QPalette::Base));
    const uint64_t firstCol = ColumnAt(gutterW_);
    // One column extra, so that a cell partly cut off at the right edge is painted too.
    const uint64_t lastCol = ColumnAt(w) + 1;
    const QRect body(gutterW_, top, w - gutterW_, h - top);

    // Each key's columns, tinted through all lines; where keys overlap the tints mix.
    p.setClipRect(body);
    // A QRect built from two points includes both, so the right edge is the next column's start
    // less one pixel.
    for (const auto& m : marks_)
        p.fillRect(QRect(QPoint(ColumnX(m.first), top), QPoint(ColumnX(m.last + 1) - 1, h)),
                   Rgb(m.rgb, 80));
    if (anchor_ && moved_) {
        uint64_t a = std::min(*anchor_, current_), b = std::max(*anchor_, current_);
        QRect sel(QPoint(ColumnX(a), top), QPoint(ColumnX(b + 1) - 1, h - 1));
        p.fillRect(sel, QColor(0, 90, 200, 50));
        p.setPen(QColor(0, 90, 200));
        p.drawRect(sel.adjusted(0, 0, -1, 0));
    }

    // The lines, in the order given; what lies past the record length on a line too long, red.
    const int first = verticalScrollBar()->value();
    for (int i = first; i < static_cast<int>(order_.size()); ++i) {
        int y = top + (i - first) * lineH_;
        if (y > h) break;
        std::size_t idx = order_[i];
        const std::u32string& line = lines_[idx];
        bool tooLong = idx < tooLong_.size() && tooLong_[idx];
        for (uint64_t c = firstCol; c <= lastCol && c <= line.size(); ++c) {
            QRect cell(ColumnX(c), y, cellW_, lineH_);
            // The record length is one more than the last column a line may fill: with 81, column
            // 80 is plain and 81 turns red. The fill comes before the test for blanks, so trailing
            // spaces that are too many show as well.
            if (tooLong && c >= recLen_) p.fillRect(cell, QColor(220, 40, 40, 70));
            char32_t ch = line[c - 1];
            if (ch == U' ') continue;
            if (IsMark(ch)) {
                DrawMark(p, cell, ch, QColor(140, 140, 140));
                continue;
            }
            p.setPen(pal.color(QPalette::Text));
            p.drawText(cell, Qt::AlignCenter, QString::fromUcs4(&ch, 1));
        }
        // A line cut at the head's limit ends in a jagged edge, not as if it ended there.
        if (idx == 0 && firstCut_ && line.size() + 1 >= firstCol && line.size() <= lastCol) {
            const int x = ColumnX(line.size() + 1);
            p.setPen(QPen(QColor(200, 30, 30), 1));
            for (int k = 0; k < lineH_; k += 4) p.drawLine(x, y + k, x + 3, y + k + 2);
        }
    }
    // The columns picked with the keyboard, and where the cursor stands.
    if (hasFocus()) {
        // Without an anchor the range is the cursor's single column, tinted more faintly than a
        // pick in progress.
        const uint64_t a = keyAnchor_ ? std::min(*keyAnchor_, cursor_) : cursor_;
        const uint64_t b = keyAnchor_ ? std::max(*keyAnchor_, cursor_) : cursor_;
        QRect sel(QPoint(ColumnX(a), top), QPoint(ColumnX(b + 1) - 1, h - 1));
        p.fillRect(sel, QColor(0, 90, 200, keyAnchor_ ? 50 : 25));
        p.setPen(QPen(QColor(0, 90, 200), 1, Qt::DotLine));
        p.drawRect(sel.adjusted(0, 0, -1, 0));
    }
    // The record length's end: no line may reach past this edge.
    if (recLen_ > 1) {
        p.setPen(QPen(QColor(200, 30, 30), 1, Qt::DashLine));
        int x = ColumnX(recLen_) - 1;
        p.drawLine(x, top, x, h);
    }
    p.setClipping(false);

    // The gutter: line numbers in the file, red and marked where the line is too long.
    p.fillRect(0, top, gutterW_ - 4, h - top, pal.color(QPalette::AlternateBase));
    for (int i = first; i < static_cast<int>(order_.size()); ++i) {
        int y = top + (i - first) * lineH_;
        if (y > h) break;
        std::size_t idx = order_[i];
        bool tooLong = idx < tooLong_.size() && tooLong_[idx];
        p.setPen(tooLong ? QColor(200, 30, 30) : QColor(120, 120, 120));
        // The number comes from the file index, not the row on screen, so the sorted view shows
        // where each line came from.
        p.drawText(QRect(0, y, gutterW_ - 8, lineH_), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(idx + 1) + (tooLong ? "!" : ""));
    }

    // The ruler: a tick per column, longer every 5, numbered at 1, 10, 20, ...
    p.setClipRect(QRect(gutterW_, 0, w - gutterW_, top));
    p.setPen(pal.color(QPalette::Text));
    const int tickBase = lineH_ + 6;
    for (uint64_t c = firstCol; c <= lastCol; ++c) {
        int x = ColumnX(c) + cellW_ / 2;
        int len = c % 10 == 0 ? 6 : c % 5 == 0 ? 4 : 2;
        p.drawLine(x, tickBase - len, x, tickBase);
        if (c == 1 || c % 10 == 0) {
            QString n = QString::number(c);
            int tw = p.fontMetrics().horizontalAdvance(n);
            p.drawText(QRect(x - tw / 2 - 1, 0, tw + 2, lineH_), Qt::AlignCenter, n);
        }
    }
    // The key strips: a bar over each key's columns in its row's colour, with the row's number.
    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.8);
    small.setBold(true);
    p.setFont(small);
    for (const auto& m : marks_) {
        // Ends one pixel short of its last column's edge, so strips of adjoining keys in one lane
        // stay apart.
        QRect bar(QPoint(ColumnX(m.first), tickBase + 2 + m.lane * laneH_),
                  QPoint(ColumnX(m.last + 1) - 2, tickBase + (m.lane + 1) * laneH_));
        p.fillRect(bar, Rgb(m.rgb));
        p.setPen(Dark(m.rgb) ? Qt::white : Qt::black);
        p.drawText(bar.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::number(m.row));
    }
    p.setClipping(false);
    p.setPen(pal.color(QPalette::Mid));
    p.drawLine(0, top - 1, w, top - 1);
}

void PreviewView::keyPressEvent(QKeyEvent* event) {
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    uint64_t to = cursor_;
    switch (event->key()) {
        case Qt::Key_Left: to = cursor_ > 1 ? cursor_ - 1 : 1; break;
        // Right may step onto the empty column that Columns adds, while End stops just before it.
        case Qt::Key_Right: to = std::min(cursor_ + 1, Columns()); break;
        case Qt::Key_Home: to = 1; break;
        case Qt::Key_End: to = std::max<uint64_t>(1, Columns() - 1); break;
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            QAbstractScrollArea::keyPressEvent(event);
            return;
        default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    // Anchored at the column before the move, so Shift+Right from column 5 picks 5 to 6. An arrow
    // without Shift drops the pick.
    if (shift && !keyAnchor_) keyAnchor_ = cursor_;
    if (!shift) keyAnchor_.reset();
    cursor_ = to;
    // The cursor stays in view.
    auto* bar = horizontalScrollBar();
    const int x = ColumnX(cursor_);
    if (x < gutterW_) bar->setValue(bar->value() - (gutterW_ - x));
    if (x + cellW_ > viewport()->width()) bar->setValue(bar->value() + x + cellW_ - viewport()->width());
    viewport()->update();
    event->accept();
}

void PreviewView::keyReleaseEvent(QKeyEvent* event) {
    // Letting go of Shift ends a pick, as letting go of the mouse button ends a drag.
    if (event->key() == Qt::Key_Shift && keyAnchor_) {
        // Copied and cleared before the signal, because the slot changes spin boxes and lays the
        // pane out again while it runs.
        const uint64_t from = *keyAnchor_;
        keyAnchor_.reset();
        viewport()->update();
        // The anchor may lie right of the cursor; the ends go out unsorted, here as in
        // mouseReleaseEvent.
        emit Dragged(from, cursor_);
        return;
    }
    QAbstractScrollArea::keyReleaseEvent(event);
}

// The release of Shift would go to another widget once the focus is gone, so a kept anchor would
// turn a later, unrelated release into a pick.
void PreviewView::focusOutEvent(QFocusEvent* event) {
    keyAnchor_.reset();
    QAbstractScrollArea::focusOutEvent(event);
}

void PreviewView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || event->position().x() < gutterW_) return;
    // A set anchor_ is what tells the move and release handlers that a drag is under way. Presses
    // in the gutter leave it empty.
    anchor_ = current_ = ColumnAt(static_cast<int>(event->position().x()));
    pressAt_ = event->position().toPoint();
    moved_ = false;
}

void PreviewView::mouseMoveEvent(QMouseEvent* event) {
    if (!anchor_) return;
    current_ = ColumnAt(static_cast<int>(event->position().x()));
    // A click is no pick; a drag within one column picks that column.
    if (current_ != *anchor_ ||
        (event->position().toPoint() - pressAt_).manhattanLength() >=
            QApplication::startDragDistance())
        moved_ = true;
    viewport()->update();
}

void PreviewView::mouseReleaseEvent(QMouseEvent* event) {
    if (!anchor_ || event->button() != Qt::LeftButton) return;
    uint64_t from = *anchor_;
    bool picked = moved_;
    anchor_.reset();
    viewport()->update();
    if (picked) emit Dragged(from, current_);
}

// ---- PreviewPane ------------------------------------------------------------------------------

PreviewPane::PreviewPane(const PreviewSource* source, std::map<int, QWidget*> widgets,
                         std::map<int, QWidget*> rowLabels, QWidget* parent)
    : QWidget(parent), source_(source), widgets_(std::move(widgets)),
      rowLabels_(std::move(rowLabels)) {
    setProperty(kIdProperty, ids::kPreviewPane);
    auto* box = new QVBoxLayout(this);
    status_ = new QLabel(this);
    status_->setObjectName("previewStatus");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    fit_ = new QPushButton(this);
    fit_->setObjectName("previewFit");
    fit_->setProperty(kIdProperty, ids::kFitRecLen);
    // Push buttons in a QDialog are auto-default, so Enter could otherwise widen the record
    // length.
    fit_->setAutoDefault(false);
    fit_->hide();
    // The field is set here; the dialog's command for this button then takes it in.
    connect(fit_, &QPushButton::clicked, this, [this] {
        // The value is read at the click, not when connecting, because Relayout replaces layout_.
        // A missing field makes the lookup add a null entry, which the cast passes on as null.
        if (auto* s = qobject_cast<QSpinBox*>(widgets_[ids::kRecLen]))
            s->setValue(static_cast<int>(layout_.fitRecLen));
    });
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(status_, 1);
    statusRow->addWidget(fit_, 0, Qt::AlignTop);
    tabs_ = new QTabBar(this);
    tabs_->setObjectName("previewTabs");
    // Index 0 is the file and 1 the sorted sample; ShowSorted, Relayout and ShowNote rely on these
    // positions.
    tabs_->addTab("File");
    tabs_->addTab("Sorted sample");
    tabs_->setFocusPolicy(Qt::TabFocus);
    tabs_->setDrawBase(false);
    view_ = new PreviewView(this);
    view_->setObjectName("previewView");
    note_ = new QLabel(this);
    note_->setObjectName("previewNote");
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    // The lines of text wrap to the pane's width rather than set it: the window's width follows
    // the file's columns alone.
    for (QLabel* l : {status_, note_}) {
        QSizePolicy p(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // A newly built policy lacks this flag, without which the layout would not give a wrapped
        // label the height its lines need.
        p.setHeightForWidth(true);
        l->setSizePolicy(p);
    }
    box->addLayout(statusRow);
    box->addWidget(tabs_);
    box->addWidget(view_, 1);
    box->addWidget(note_);
    // Adding the first tab already changes the current index, so this is connected after the tabs
    // and once view_ and note_ exist, both of which Relayout uses.
    connect(tabs_, &QTabBar::currentChanged, this, [this] { Relayout(); });
    connect(view_, &PreviewView::Dragged, this, [this](uint64_t a, uint64_t b) { Pick(a, b); });
    for (auto [id, w] : widgets_) {
        if (!RowOfId(id)) continue;
        if (auto* s = qobject_cast<QSpinBox*>(w))
            connect(s, &QSpinBox::valueChanged, this, [this] { Relayout(); });
        else if (auto* c = qobject_cast<QCheckBox*>(w))
            connect(c, &QCheckBox::toggled, this, [this] { Relayout(); });
    }
    for (auto [r, label] : rowLabels_) label->installEventFilter(this);
    // A drag replaces a row's key only when the user has just clicked into its Start or Length.
    for (auto [id, w] : widgets_)
        if (IsStartOrLength(id)) {
            w->installEventFilter(this);
            // The inner line edit is watched as well as the spin box, since either may receive the
            // focus event; RowOfFocus climbs from it to the widget that carries the id.
            for (QWidget* inner : w->findChildren<QWidget*>()) inner->installEventFilter(this);
        }
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Moving within the row, from Start to its Length, keeps the row armed; focus anywhere
        // else, or none, disarms it.
        if (clickedRow_ && RowOfFocus(now) != clickedRow_) {
            clickedRow_ = 0;
            ShowNote();
        }
    });
    // There is one request slot, not a queue: a newer request overwrites one not yet taken.
    // Reading happens outside the lock, so Reload need not wait for a slow file.
    reader_ = std::jthread([this](std::stop_token stop) {
        for (;;) {
            std::pair<unsigned, std::string> req;
            {
                std::unique_lock lock(mu_);
                // Returns false when a stop is asked for with nothing pending, which ends the
                // thread.
                if (!wake_.wait(lock, stop, [this] { return request_.has_value(); })) return;
                req = std::move(*request_);
                request_.reset();
            }
            PreviewText text = source_->Read(req.second);
            // Widgets may be touched on the GUI thread alone, so the result travels as a queued
            // call, which Qt drops if the pane is destroyed first.
            QMetaObject::invokeMethod(
                this, [this, g = req.first, text] { Loaded(g, text); }, Qt::QueuedConnection);
        }
    });
    Relayout();
}

// The jthread's destructor asks for a stop and joins, so closing waits for a read in progress.
// This needs reader_ to be destroyed before the mutex, condition and request it uses.
PreviewPane::~PreviewPane() = default;

void PreviewPane::SetInput(const std::string& name, uint32_t recLen) {
    name_ = name;
    recLen_ = recLen;
    // The file may have changed even when its name did not: read it again.
    if (isVisible())
        Reload();
    else
        stale_ = true;
}

void PreviewPane::ShowSorted(bool sorted) { tabs_->setCurrentIndex(sorted ? 1 : 0); }

QString PreviewPane::Status() const { return status_->text(); }
QString PreviewPane::Note() const { return note_->text(); }

void PreviewPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (stale_) Reload();
    // Needed even without a reload, as hideEvent took the row colours away and fields may have
    // changed since.
    Relayout();
}

void PreviewPane::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The row labels sit in the dialog's form, not in this pane, so their swatches would stay
    // behind.
    ColourRows(false);
}

void PreviewPane::Reload() {
    stale_ = false;
    if (!source_) return;
    reading_ = true;
    {
        std::lock_guard lock(mu_);
        request_ = {++generation_, name_};
    }
    wake_.notify_one();
    // Shows the reading status at once, above the previous text, which stays until Loaded replaces
    // it.
    Relayout();
}

void PreviewPane::Loaded(unsigned generation, PreviewText text) {
    // If requests 1 and 2 follow each other quickly, result 1 is dropped here and reading_ stays
    // set until 2 arrives. Without this a slow read of the old file could replace the new one.
    if (generation != generation_) return;  // a later request is on its way
    reading_ = false;
    text_ = std::move(text);
    Relayout();
    // The window takes the width the lines ask for: wider for wide lines, back again after.
    // The pane's new size reaches the window's layout only by a posted event: here at once.
    updateGeometry();
    if (isVisible()) FitWidth(*window(), window()->sizeHint().width());
}

// Takes the keys from the widgets afresh on each call, so there is no second copy to keep in step.
// Element 0 is row 1, and a missing widget counts as 0 or unticked.
std::vector<PreviewRow> PreviewPane::Rows() const {
    auto spin = [&](int id) {
        auto it = widgets_.find(id);
        auto* s = it == widgets_.end() ? nullptr : qobject_cast<QSpinBox*>(it->second);
        return s ? int64_t{s->value()} : int64_t{0};
    };
    auto check = [&](int id) {
        auto it = widgets_.find(id);
        auto* c = it == widgets_.end() ? nullptr : qobject_cast<QCheckBox*>(it->second);
        return c && c->checkState() == Qt::Checked;
    };
    std::vector<PreviewRow> rows;
    for (int r = 1; r <= ids::kKeyRows; ++r) {
        PreviewRow row;
        row.start = spin(ids::kKeyStartBase + r);
        row.length = spin(ids::kKeyLengthBase + r);
        row.desc = check(ids::kKeyDescBase + r);
        row.noCase = check(ids::kKeyNoCaseBase + r);
        row.num = check(ids::kKeyNumBase + r);
        row.flt = check(ids::kKeyFloatBase + r);
        rows.push_back(row);
    }
    return rows;
}

// Rebuilds the whole pane from text_, the key fields, the tab and the record length. It may be
// called at any time on the GUI thread, and whatever changes one of these inputs has to end up
// here.
void PreviewPane::Relayout() {
    if (!source_) {
        status_->setText("No preview");
        return;
    }
    const bool sorted = tabs_->currentIndex() == 1;
    layout_ = source_->Layout(text_, Rows(), recLen_);
    std::vector<std::u32string> lines;
    for (const std::string& s : text_.shown) {
        // Converted to code points so that one element is one cell; in UTF-8 or UTF-16 a character
        // could take several.
        QList<uint> points = QString::fromStdString(s).toUcs4();
        lines.emplace_back(points.begin(), points.end());
    }
    std::vector<std::size_t> order = layout_.order;
    // The file view keeps the length of the order but replaces its content by 0, 1, 2 and so on.
    if (!sorted)
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    view_->SetLines(std::move(lines), std::move(order), layout_.tooLong, recLen_,
                    text_.cutLength > 0);
    view_->SetMarks(layout_.marks);
    status_->setText(reading_ ? QString::fromUtf8("reading\u2026")
                              : QString::fromStdString(layout_.status));
    // Hidden while reading, since the suggested length still belongs to the previous text.
    fit_->setVisible(!reading_ && layout_.fitRecLen > 0);
    fit_->setText(QString("&Widen the record length to %1").arg(layout_.fitRecLen));
    tabs_->setEnabled(text_.state == PreviewText::State::Ready);
    ShowNote();
    ColourRows(isVisible());
}

void PreviewPane::ShowNote() {
    if (text_.state != PreviewText::State::Ready) {
        note_->setText(QString());
        return;
    }
    if (tabs_->currentIndex() == 1) {
        note_->setText(QString::fromStdString(layout_.sampleNote));
        return;
    }
    note_->setText(NextRowText());
}

QString PreviewPane::NextRowText() const {
    if (recLen_ == 0) return QStringLiteral("Set the record length first, then drag across columns");
    // A trial pick of column 1 asks the source which row the next drag would go to. The row alone
    // is used and nothing is changed.
    const int row = source_ ? source_->Pick(1, 1, recLen_, Rows(), clickedRow_).row : 0;
    if (row == 0)
        return QStringLiteral("All eight key rows hold a key: click into a row's Start or Length "
                              "to replace its key with the next drag");
    if (row == clickedRow_)
        return QString("The next drag replaces the key of row %1").arg(row);
    return QString("Drag across columns (or Shift+arrows) to fill row %1").arg(row);
}

// The nearest ancestor with an id decides, even when it is no key field. Comparing the pointer as
// well matters because ids repeat between dialogs: the help dialog's texts use 118 to 123, which
// here are the Start fields of rows 1 to 6.
int PreviewPane::RowOfFocus(QWidget* w) const {
    for (; w; w = w->parentWidget()) {
        QVariant id = w->property(kIdProperty);
        if (!id.isValid()) continue;
        auto it = widgets_.find(id.toInt());
        return it != widgets_.end() && it->second == w && IsStartOrLength(id.toInt())
                   ? RowOfId(id.toInt())
                   : 0;
    }
    return 0;
}

std::vector<QWidget*> PreviewPane::TabOrder() const { return {tabs_, view_, fit_}; }

// Fills the row chosen by the source, or changes no field when it returns row 0.
void PreviewPane::Pick(uint64_t from, uint64_t to) {
    if (!source_) return;
    PreviewPick pick = source_->Pick(from, to, recLen_, Rows(), clickedRow_);
    if (pick.row == 0) {
        note_->setText(NextRowText());
        return;
    }
    // Setting Start triggers Relayout before Length is set, so the layout briefly sees a
    // half-filled key. The pick is a local copy and is not affected.
    if (auto* s = qobject_cast<QSpinBox*>(widgets_[ids::kKeyStartBase + pick.row]))
        s->setValue(static_cast<int>(pick.start));
    if (auto* s = qobject_cast<QSpinBox*>(widgets_[ids::kKeyLengthBase + pick.row]))
        s->setValue(static_cast<int>(pick.length));
    // A spin box sends no signal when its value stays the same, so the note is refreshed here in
    // any case.
    ShowNote();
}

void PreviewPane::ColourRows(bool on) {
    for (auto [r, label] : rowLabels_) {
        const PreviewMark* mark = nullptr;
        if (on)
            for (const auto& m : layout_.marks)
                if (m.row == r) mark = &m;
        // The property carries the colour to eventFilter, which paints it; an empty QVariant
        // removes it. Changing a property does not repaint the label, hence the update.
        label->setProperty(kRowColourProperty, mark ? QVariant(mark->rgb) : QVariant());
        label->update();
    }
}

bool PreviewPane::eventFilter(QObject* watched, QEvent* event) {
    // Focus that arrives by Tab does not arm a row, so moving through the form with the keyboard
    // leaves filled keys alone.
    if (event->type() == QEvent::FocusIn &&
        static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason) {
        if (int row = RowOfFocus(qobject_cast<QWidget*>(watched))) {
            clickedRow_ = row;
            ShowNote();
        }
    }
    // A row label with a key gets a swatch of the key's colour left of its text, in the label's
    // empty space, so the template's layout stays as it is.
    auto* label = qobject_cast<QLabel*>(watched);
    QVariant rgb = label ? label->property(kRowColourProperty) : QVariant();
    if (event->type() == QEvent::Paint && rgb.isValid()) {
        // The filter runs before the label's own paint, which then draws the text on top. The
        // painter is gone by the end of this block, as two may not be active on one widget.
        QPainter p(label);
        p.setRenderHint(QPainter::Antialiasing);
        QRect text = label->contentsRect();
        int side = std::min(text.height() - 4, label->fontMetrics().height() - 2);
        // Reckons the text's left edge from the right side, so the labels must be right-aligned
        // for the swatch to sit beside the text.
        int right = text.right() - label->fontMetrics().horizontalAdvance(label->text()) - 3;
        QRect swatch(right - side, text.center().y() - side / 2, side, side);
        p.setPen(Rgb(rgb.toUInt()).darker(130));
        p.setBrush(Rgb(rgb.toUInt()));
        p.drawRoundedRect(swatch, 2, 2);
    }
    return QWidget::eventFilter(watched, event);
}

PreviewPane* AddPreview(QDialog& dialog, QGridLayout& settings, const PreviewSource* source) {
    std::map<int, QWidget*> rowLabels;
    for (int r = 1; r <= ids::kKeyRows; ++r)
        if (auto* l = dialog.findChild<QLabel*>(QString("row%1Label").arg(r))) rowLabels[r] = l;
    // The template's layout moves, with its widgets, into a form of its own, margins kept, so the
    // dialog looks as before while the pane is hidden.
    QLayout* template_ = dialog.layout();
    // Read before the move, because margins left at their defaults depend on the widget that holds
    // the layout.
    const QMargins margins = template_->contentsMargins();
    auto* form = new QWidget(&dialog);
    form->setObjectName("templateForm");
    form->setLayout(template_);
    template_->setContentsMargins(margins);
    // A widget takes one layout, so this works only after the old one has moved to the form.
    auto* side = new QHBoxLayout(&dialog);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);
    side->addWidget(form, 0);
    // The map is collected before the pane and its check box exist, so it holds neither of them
    // nor the pane's own button.
    auto* pane = new PreviewPane(source, WidgetsById(&dialog), rowLabels, &dialog);
    pane->setObjectName("previewPane");
    pane->layout()->setContentsMargins(0, margins.top(), margins.right(), margins.bottom());
    side->addWidget(pane, 1);
    // Hidden explicitly, since it would otherwise appear together with the dialog.
    pane->hide();

    auto* toggle = new QCheckBox("&Preview", &dialog);
    toggle->setObjectName("previewToggle");
    toggle->setProperty(kIdProperty, ids::kPreview);
    settings.addWidget(toggle, 3, 0, Qt::AlignLeft);
    QObject::connect(toggle, &QCheckBox::toggled, pane, [pane, &dialog](bool on) {
        pane->setVisible(on);
        QSettings(kSettingsOrganisation, kSettingsApplication).setValue(kPreviewShownKey, on);
        // A window not yet shown takes its size when it is shown.
        if (!dialog.isVisible()) return;
        if (on)
            FitWidth(dialog, dialog.sizeHint().width());
        else
            dialog.adjustSize();
    });
    // Comes after the connection so that a stored true runs the handler and shows the pane. A
    // stored false changes nothing, as the box starts unticked and the pane hidden.
    toggle->setChecked(
        QSettings(kSettingsOrganisation, kSettingsApplication).value(kPreviewShownKey, false).toBool());
    return pane;
}

}  // namespace merva::qt
