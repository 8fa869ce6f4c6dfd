/*
 * Runs a simulated instrument behind a pseudo-terminal server and hands back the slave path for
 * the serial code to open; a build without pseudo-terminals only reports an error.
 */
#include "SimPort.h"

#include "Instrument.h"
#ifdef POLVEK_SIM_HAS_PTY
#include "PtyServer.h"
#endif

namespace polvek::cli {

SimPort::SimPort() = default;

SimPort::~SimPort()
{
#ifdef POLVEK_SIM_HAS_PTY
    server_.reset(); // its thread uses the instrument
#endif
    instrument_.reset();
}

QString SimPort::start(int model, int address, QString &error)
{
#ifdef POLVEK_SIM_HAS_PTY
    // The instrument comes first because the server is built on it.
    instrument_ = std::make_unique<sim::Instrument>(model, address);
    server_ = std::make_unique<sim::PtyServer>(*instrument_);
    if (!server_->start(&error))
        return {};
    return server_->slavePath();
#else
    Q_UNUSED(model);
    Q_UNUSED(address);
    error = QStringLiteral("the simulated instrument needs pseudo-terminals, which this system does not have");
    return {};
#endif
}

} // namespace polvek::cli
