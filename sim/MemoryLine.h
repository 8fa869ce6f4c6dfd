#pragma once

#include "Bus.h"
#include "Instrument.h"

#include <SerialLine.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace polvek::sim {

// A serial line wired straight to one or more Instruments, for tests that must
// not wait. Nothing runs in the background: a write feeds the instruments at
// once and their replies become input. Reads never block.
//
// Every member locks an internal mutex, so the program's link thread may drive
// the line (open, write, read...) while a test thread unplugs it, attaches
// instruments, makes opens fail or reads the counters. Instruments are fed
// with that lock released, so their frame observers may call the line.
class MemoryLine final : public polvek::SerialLine {
public:
    explicit MemoryLine(Instrument *instrument = nullptr);   // nullptr: nothing on the line

    // Plugs the line into this instrument alone (nullptr: nothing answers); also
    // undoes unplug().
    void attach(Instrument *instrument);
    // One more instrument on the same line; each answers only at its own address.
    void addInstrument(Instrument *instrument);

    bool open(const QString &path) override;   // false while setOpenFails(true) or unplugged
    void close() override;
    bool isOpen() const override;
    // Drops pending input, including late replies that have arrived by now.
    void discardInput() override;
    bool write(const std::uint8_t *data, int n) override;
    QString writeError() const override;
    // Takes up to n pending bytes. A late reply arrives within a read only when
    // its delay is shorter than that read's time limit; otherwise the read comes
    // back short and the reply is pending input afterwards.
    int read(std::uint8_t *data, int n) override;
    bool lost() const override;

    void setOpenFails(bool fails);
    // Writes of frames whose command letter is in commands ("PMA") fail, said
    // with reason, and reach no instrument: a line that is not lost but
    // cannot get a frame out. Empty: every write goes out.
    void failWrites(const std::string &commands, const QString &reason = QString());
    // The adapter is pulled out: lost() is true, writes fail, reads return 0 and
    // open() fails until attach() is called again.
    void unplug();

    QString openedPath() const;   // the path of the last successful open
    int openCount() const;        // calls of open(), successful or not
    int closeCount() const;       // calls of close(), open or not
    int writeCount() const;       // calls of write(), successful or not

private:
    mutable std::mutex mutex_;
    Bus bus_;
    bool open_ = false;
    bool openFails_ = false;
    std::string failingCommands_;
    QString writeFailure_;
    bool unplugged_ = false;
    std::uint64_t session_ = 0;   // counts opens and closes: replies outliving theirs are dropped
    QString openedPath_;
    int openCount_ = 0;
    int closeCount_ = 0;
    int writeCount_ = 0;
    std::deque<std::uint8_t> input_;
    std::vector<Instrument::Reply> inFlight_;   // late replies not yet arrived, oldest first
};

} // namespace polvek::sim
