#pragma once

// Pseudo-terminals exist on Unix only; CMake defines POLVEK_SIM_HAS_PTY there.
#ifdef POLVEK_SIM_HAS_PTY

#include "Bus.h"
#include "Instrument.h"

#include <QString>

#include <atomic>
#include <thread>

namespace polvek::sim {

// Serves one or more Instruments on a pseudo-terminal from a thread of its
// own; each answers only at its own address. The program opens slavePath() as
// if it were a serial port. Each instrument's replies leave in the order of
// its requests, each no earlier than its delay (Fault::Late) after its request
// arrived; another instrument's late reply does not hold them back.
class PtyServer {
public:
    PtyServer() = default;   // nothing on the line until addInstrument()
    explicit PtyServer(Instrument &instrument);
    ~PtyServer();
    PtyServer(const PtyServer &) = delete;
    PtyServer &operator=(const PtyServer &) = delete;

    // Creates the terminal and starts serving; true if it is running afterwards.
    bool start(QString *error = nullptr);
    QString slavePath() const;
    // A symlink at path pointing at slavePath(); only an existing symlink is
    // replaced. stop() removes it.
    bool makeLink(const QString &path, QString *error = nullptr);
    // Ends serving and closes the terminal: to the program this is an unplug.
    void stop();
    bool running() const;
    // One more instrument on the line; may be called while serving.
    void addInstrument(Instrument *instrument);

    // A half-duplex line (RS-485), for paced instruments: one party at a time
    // may send. Bytes the program writes while a reply is on the wire garble
    // both: the rest of the reply arrives spoilt and no instrument hears the
    // request. A reply that starts while a request is on the wire garbles
    // both the same way. May be called while serving.
    void setHalfDuplex(bool on);
    // Requests the program began while a reply was on the wire, and replies
    // that began while a request was, since the server started.
    int requestsOverReplies() const { return requestsOverReplies_; }
    int repliesOverRequests() const { return repliesOverRequests_; }
    // Bytes the program wrote that the instruments have had their turn at
    // (heard, or lost to a collision), since the server started. A test that
    // compares it with the bytes it wrote knows when a frame has arrived.
    long long bytesHeard() const { return bytesHeard_; }

private:
    void serve();

    Bus bus_;
    int master_ = -1;
    int slave_ = -1;        // held open so the master never sees a hang-up
    int wake_[2] = {-1, -1};
    QString slavePath_;
    QString linkPath_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> halfDuplex_{false};
    std::atomic<int> requestsOverReplies_{0};
    std::atomic<int> repliesOverRequests_{0};
    std::atomic<long long> bytesHeard_{0};
};

} // namespace polvek::sim

#endif // POLVEK_SIM_HAS_PTY
