/*
 * Keeps one pseudo-terminal server together with the instruments it serves and hands out the
 * terminal's path. path() reuses the running line when it fits the request and otherwise tears it
 * down and builds another; stop() is the shared teardown for that, for a failed start and for
 * destruction.
 */
#include "SimulatedPort.h"

#include "Instrument.h"
#ifdef POLVEK_SIM_HAS_PTY
#include "PtyServer.h"
#endif

namespace polvek::sim {

QString SimulatedPort::name() { return QStringLiteral("Имитатор"); }

bool SimulatedPort::available()
{
#ifdef POLVEK_SIM_HAS_PTY
    return true;
#else
    return false;
#endif
}

SimulatedPort::SimulatedPort() = default;

SimulatedPort::~SimulatedPort() { stop(); }

void SimulatedPort::stop()
{
#ifdef POLVEK_SIM_HAS_PTY
    server_.reset(); // its thread uses the instruments
#endif
    instruments_.clear();
    placements_.clear();
}

QString SimulatedPort::path(const QList<Placement> &placements, QString *error)
{
#ifdef POLVEK_SIM_HAS_PTY
    // Placements compare in order, so the same instruments listed in another order rebuild the
    // line. A server that is no longer running is replaced as well.
    if (server_ && server_->running() && placements == placements_)
        return server_->slavePath();
    stop();
    server_ = std::make_unique<PtyServer>();
    for (const Placement &s : placements) {
        instruments_.push_back(std::make_unique<Instrument>(s.model, s.address));
        server_->addInstrument(instruments_.back().get());
    }
    if (!server_->start(error)) {
        stop();
        return {};
    }
    placements_ = placements;
    return server_->slavePath();
#else
    Q_UNUSED(placements);
    if (error)
        *error = QStringLiteral("the simulated instrument needs pseudo-terminals, which this system does not have");
    return {};
#endif
}

std::vector<Instrument *> SimulatedPort::instruments() const
{
    std::vector<Instrument *> list;
    for (const auto &i : instruments_)
        list.push_back(i.get());
    return list;
}

} // namespace polvek::sim
