#pragma once

#include <QString>
#include <memory>

namespace polvek {

namespace sim {
class Instrument;
class PtyServer;
} // namespace sim

// The built-in simulated instrument behind the port list's last entry. It runs
// inside the program on a pseudo-terminal, so the program reaches it through
// the same serial code as a real port. It lives for the whole run and is
// replaced only when another model is asked for.
class DemoPort {
public:
    static QString name(); // "Имитатор"
    // Whether the simulated instrument can run here (it needs pseudo-terminals).
    static bool available();

    DemoPort();
    ~DemoPort();

    // Device path of a simulated instrument of the given model at address 0,
    // starting it if needed; empty when it cannot run on this system.
    QString path(int model);

    sim::Instrument *instrument() { return instrument_.get(); }

private:
    std::unique_ptr<sim::Instrument> instrument_;
    std::unique_ptr<sim::PtyServer> server_;
};

} // namespace polvek
