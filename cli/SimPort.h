#pragma once

#include <QString>

#include <memory>

namespace polvek::sim {
class Instrument;
class PtyServer;
} // namespace polvek::sim

namespace polvek::cli {

// The simulated instrument behind a sim:MODEL port: served on a pseudo-terminal
// inside this process, so it is read through the same serial code as a real
// port. Lives until the reader is done with the port.
class SimPort {
public:
    SimPort();
    ~SimPort();
    SimPort(const SimPort &) = delete;
    SimPort &operator=(const SimPort &) = delete;

    // Starts the instrument; its device path, or empty with error set.
    QString start(int model, int address, QString &error);

private:
    std::unique_ptr<sim::Instrument> instrument_;
#ifdef POLVEK_SIM_HAS_PTY
    std::unique_ptr<sim::PtyServer> server_;
#endif
};

} // namespace polvek::cli
