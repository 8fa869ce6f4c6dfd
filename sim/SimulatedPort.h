#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace polvek::sim {

class Instrument;
class PtyServer;

// Simulated instruments served inside the program on a pseudo-terminal, so
// the program reaches them through the same serial code as a real port: the
// window's "Имитатор" entry and polvek-read's sim:... ports. The line is kept
// while it is asked for the same instruments and set up anew otherwise.
class SimulatedPort {
public:
    // A simulated instrument of a model, placed at an address on the line.
    struct Placement {
        int model = 7;
        int address = 0;
        friend bool operator==(const Placement &, const Placement &) = default;
    };

    // The entry in the window's port list.
    static QString name();
    // Whether simulated instruments can run here (they need pseudo-terminals).
    static bool available();

    SimulatedPort();
    ~SimulatedPort();
    SimulatedPort(const SimulatedPort &) = delete;
    SimulatedPort &operator=(const SimulatedPort &) = delete;

    // The device path of a line holding exactly these instruments, started
    // if needed; empty, with the reason in error, when it cannot run.
    QString path(const QList<Placement> &placements, QString *error = nullptr);
    QString path(int model, int address = 0, QString *error = nullptr) { return path({{model, address}}, error); }

    // The instruments on the line now, in the order asked for.
    std::vector<Instrument *> instruments() const;
    Instrument *instrument() const { return instruments_.empty() ? nullptr : instruments_.front().get(); }

private:
    void stop();

    QList<Placement> placements_;
    std::vector<std::unique_ptr<Instrument>> instruments_;
    std::unique_ptr<PtyServer> server_;
};

} // namespace polvek::sim
