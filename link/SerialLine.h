#pragma once

#include <QString>
#include <cstdint>

namespace polvek {

// Why an open failed.
struct OpenFailure {
    enum Kind : std::uint8_t {
        Other,  // see reason
        Denied, // the system refused permission (EACCES, EPERM)
        Busy,   // another program holds the port
    };
    Kind kind = Other;
    QString reason;       // the system's words; empty if unknown
    qint64 holderPid = 0; // Busy: the process a lock file names; 0 when none tells
    QString holderName;   // its program's name, where the system tells
    QString lockFile;     // Busy: the lock file that keeps the port
    bool deviceLock = false; // Busy: a lock (flock) on the device itself keeps it
};

// Fixed line timeouts, in milliseconds. A read of n bytes gives up after
// ReadTotal(n) in all, or once more than ReadInterval passes between two
// received bytes; a write of n bytes is bounded by WriteTotal(n).
struct LineTimeouts {
    static constexpr int ReadInterval = 15;
    static constexpr int ReadTotalMultiplier = 11;
    static constexpr int ReadTotalConstant = 10;
    static constexpr int WriteTotalMultiplier = 11;
    static constexpr int WriteTotalConstant = 15;

    static constexpr int ReadTotal(int n) { return ReadTotalMultiplier * n + ReadTotalConstant; }
    static constexpr int WriteTotal(int n) { return WriteTotalMultiplier * n + WriteTotalConstant; }
};

// Byte transfer over one serial line: 9600 baud, 8 data bits, no parity,
// 1 stop bit, no flow control, opened for exclusive read/write. Real ports,
// pseudo-terminals and in-memory fakes all sit behind this.
class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Opens the device at path with the fixed line settings; false on failure.
    virtual bool open(const QString &path) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Drops whatever arrived and was not read yet, so that a reply that came
    // too late is never taken for the answer to the next request.
    virtual void discardInput() = 0;

    // Writes n bytes within LineTimeouts::WriteTotal(n); true when all went out.
    virtual bool write(const std::uint8_t *data, int n) = 0;
    // Why the last write failed, in the system's words; empty if unknown.
    virtual QString writeError() const { return {}; }

    // Reads up to n bytes under the fixed timeouts and returns how many
    // arrived. Running out of time is not an error.
    virtual int read(std::uint8_t *data, int n) = 0;

    // True once the line has failed for good since it was opened: the
    // adapter was unplugged or the device went away.
    virtual bool lost() const = 0;

    // Takes up to n bytes that have arrived and were not read yet, without
    // waiting; a line that cannot tell returns 0.
    virtual int readAvailable(std::uint8_t *data, int n)
    {
        (void)data;
        (void)n;
        return 0;
    }

    // Reads and drops input until none has come for quietMs, or limitMs have
    // passed in all; returns how many bytes were dropped, the first n of
    // them kept in data. firstMs, when not negative, is how long to wait for
    // a first byte instead (0: only what has arrived already). A line that
    // cannot wait returns 0 at once.
    virtual int discardUntilQuiet(int quietMs, int limitMs, std::uint8_t *data, int n, int firstMs = -1)
    {
        (void)quietMs;
        (void)limitMs;
        (void)data;
        (void)n;
        (void)firstMs;
        return 0;
    }

    // Why the last open failed.
    virtual OpenFailure openFailure() const { return {}; }
    // The same in the system's words; empty if unknown.
    QString openError() const { return openFailure().reason; }
};

} // namespace polvek
