/*
 * Turns wheel, mouse and key input into zoom, pan and cursor calls on the panel, which holds the
 * span shown. Between events the view keeps only the press point, the last drag point and whether
 * the press has become a drag. Release reads that flag to tell a click from a drag.
 */
#include "PlotChartView.h"

#include "PlotPanel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>

namespace polvek {

PlotChartView::PlotChartView(QChart *chart, PlotPanel *panel) : QChartView(chart, panel), panel_(panel)
{
    setFocusPolicy(Qt::StrongFocus);
}

qint64 PlotChartView::timeAt(QPointF pos) const
{
    const QRectF area = chart()->plotArea();
    const PlotPanel::Span span = panel_->visibleSpan();
    // A point outside the plot area is clamped to the nearer end of the span. With the area
    // starting at x 50 and 400 wide, x 150 gives a share of 0.25, which is 15 s into a 60 s span.
    // An area without width gives the middle.
    const double share = area.width() > 0 ? (pos.x() - area.left()) / area.width() : 0.5;
    return span.fromMs + qint64(std::clamp(share, 0.0, 1.0) * double(span.toMs - span.fromMs));
}

void PlotChartView::wheelEvent(QWheelEvent *event)
{
    // Some platforms report a wheel turned with a modifier as horizontal movement, so x stands in
    // when y is 0.
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    if (delta == 0)
        return;
    // Only the direction counts. The two factors are reciprocal, 0.8 × 1.25 = 1, so one step in
    // and one step out cancel.
    const double factor = delta > 0 ? 0.8 : 1.25;
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier))
        panel_->zoomValues(factor);
    else
        panel_->zoomTime(factor, timeAt(mapToScene(event->position().toPoint())));
    event->accept();
}

void PlotChartView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QChartView::mousePressEvent(event);
    pressed_ = event->position();
    last_ = pressed_;
    dragging_ = false;
    event->accept();
}

void PlotChartView::mouseMoveEvent(QMouseEvent *event)
{
    // Move events carry the held buttons in buttons(); button() is empty for them.
    if (!(event->buttons() & Qt::LeftButton))
        return QChartView::mouseMoveEvent(event);
    const QPointF at = event->position();
    // A click that wobbles a pixel or two is still a click.
    if (!dragging_ && (at - pressed_).manhattanLength() < 4)
        return;
    // last_ has stayed at the press point until now, so the first step covers the whole distance:
    // pressed at 100 and moved to 103, then 106, it pans by 6 pixels.
    dragging_ = true;
    const QRectF area = chart()->plotArea();
    // Minus makes the curve follow the pointer: 40 pixels to the right on an area 400 wide is
    // panTime(-0.1), the same as the Left key.
    if (area.width() > 0 && at.x() != last_.x())
        panel_->panTime(-(at.x() - last_.x()) / area.width());
    if (area.height() > 0 && !panel_->autoscale() && at.y() != last_.y())
        panel_->panValues((at.y() - last_.y()) / area.height());
    last_ = at;
    event->accept();
}

void PlotChartView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QChartView::mouseReleaseEvent(event);
    if (!dragging_)
        panel_->setCursorMs(timeAt(mapToScene(event->position().toPoint())));
    dragging_ = false;
    event->accept();
}

void PlotChartView::keyPressEvent(QKeyEvent *event)
{
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_Left:
        shift ? panel_->moveCursor(-1) : panel_->panTime(-0.1);
        break;
    case Qt::Key_Right:
        shift ? panel_->moveCursor(1) : panel_->panTime(0.1);
        break;
    case Qt::Key_Plus:
    // On many keyboards plus shares its key with =, so zooming in works without Shift.
    case Qt::Key_Equal:
        panel_->zoomTime(0.8);
        break;
    case Qt::Key_Minus:
        panel_->zoomTime(1.25);
        break;
    case Qt::Key_Up:
        panel_->panValues(0.1);
        break;
    case Qt::Key_Down:
        panel_->panValues(-0.1);
        break;
    case Qt::Key_PageUp:
        panel_->zoomValues(0.8);
        break;
    case Qt::Key_PageDown:
        panel_->zoomValues(1.25);
        break;
    case Qt::Key_Home:
        panel_->resetView();
        break;
    default:
        return QChartView::keyPressEvent(event);
    }
    event->accept();
}

} // namespace polvek
