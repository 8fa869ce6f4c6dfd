#pragma once

#include "Instrument.h"

#include <SerialLine.h>

#include <deque>
#include <vector>

namespace polvek::sim {

// A serial line wired straight to an Instrument, for tests that must not wait.
// Nothing runs in the background: a write feeds the instrument at once and its
// replies become input. Reads never block.
class MemoryLine final : public polvek::SerialLine {
public:
    explicit MemoryLine(Instrument *instrument = nullptr);   // nullptr: nothing on the line

    // Plugs the line into an instrument (nullptr: nothing answers); also undoes unplug().
    void attach(Instrument *instrument);

    bool open(const QString &path) override;   // false while setOpenFails(true) or unplugged
    void close() override;
    bool isOpen() const override;
    // Drops pending input, including late replies that have arrived by now.
    void discardInput() override;
    bool write(const std::uint8_t *data, int n) override;
    // Takes up to n pending bytes. A late reply arrives within a read only when
    // its delay is shorter than that read's time limit; otherwise the read comes
    // back short and the reply is pending input afterwards.
    int read(std::uint8_t *data, int n) override;
    bool lost() const override;

    void setOpenFails(bool fails);
    // The adapter is pulled out: lost() is true, writes fail, reads return 0 and
    // open() fails until attach() is called again.
    void unplug();

    QString openedPath() const;   // the path of the last successful open
    int openCount() const;        // calls of open(), successful or not
    int closeCount() const;       // calls of close(), open or not
    int writeCount() const;       // calls of write(), successful or not

private:
    Instrument *instrument_;
    bool open_ = false;
    bool openFails_ = false;
    bool unplugged_ = false;
    QString openedPath_;
    int openCount_ = 0;
    int closeCount_ = 0;
    int writeCount_ = 0;
    std::deque<std::uint8_t> input_;
    std::vector<Instrument::Reply> inFlight_;   // late replies not yet arrived, oldest first
};

} // namespace polvek::sim
