#pragma once

#include <QTableWidget>
#include <QTimer>

namespace polvek {

class Session;

// "Приборы на линии": one row per instrument of the session, with its address,
// model, main reading as its readout shows it, state, and readings per second.
// Selecting a row is how the user picks the instrument the window shows.
class InstrumentTable : public QTableWidget {
    Q_OBJECT
public:
    enum Column { ColumnAddress, ColumnModel, ColumnReading, ColumnState, ColumnRate, ColumnCount };

    explicit InstrumentTable(Session &session, QWidget *parent = nullptr);

    // Selects the row of address (none when it is not listed), without picked().
    void select(int address);
    // The address of the selected row, -1 for none.
    int selected() const;
    // The row of address, -1 when it is not listed.
    int rowOf(int address) const;

signals:
    // The user selected the row of address.
    void picked(int address);

private:
    void rebuild();
    void refreshRow(int address);
    void refreshRates();
    void setCell(int row, int column, const QString &text, bool current = true);

    Session &session_;
    QTimer rates_;
    bool selecting_ = false;
};

} // namespace polvek
