/*
 * Starts a simulated instrument and its pseudo-terminal server on demand and hands out the device
 * path, keeping the pair while the same model is asked for.
 */
#include "DemoPort.h"

#include "Instrument.h"
#ifdef POLVEK_SIM_HAS_PTY
#include "PtyServer.h"
#endif

namespace polvek {

QString DemoPort::name() { return QStringLiteral("Имитатор"); }

bool DemoPort::available()
{
#ifdef POLVEK_SIM_HAS_PTY
    return true;
#else
    return false;
#endif
}

DemoPort::DemoPort() = default;

DemoPort::~DemoPort()
{
    server_.reset(); // the server thread uses the instrument
    instrument_.reset();
}

QString DemoPort::path(int model)
{
#ifdef POLVEK_SIM_HAS_PTY
    // A pair whose server is not running is rebuilt, even for the same model.
    if (instrument_ && instrument_->model() == model && server_ && server_->running())
        return server_->slavePath();
    // The old server goes before the instrument it uses.
    server_.reset();
    instrument_ = std::make_unique<sim::Instrument>(model, 0);
    server_ = std::make_unique<sim::PtyServer>(*instrument_);
    if (!server_->start())
        return {};
    return server_->slavePath();
#else
    Q_UNUSED(model);
    return {};
#endif
}

} // namespace polvek
