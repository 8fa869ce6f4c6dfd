#pragma once

#include <QChartView>

namespace polvek {

class PlotPanel;

// The plot's chart: the wheel zooms the time axis (with Shift or Ctrl, the
// value axes), a drag moves the span, a click puts the cursor; the keys do the
// same: + and − zoom, ← → move, Shift+← → move the cursor, ↑ ↓ move and
// PgUp PgDn zoom the values, Home follows the latest readings again.
class PlotChartView : public QChartView {
public:
    PlotChartView(QChart *chart, PlotPanel *panel);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // The time at a point of the scene, inside the span shown.
    qint64 timeAt(QPointF pos) const;

    PlotPanel *panel_;
    QPointF pressed_, last_;
    bool dragging_ = false;
};

} // namespace polvek
