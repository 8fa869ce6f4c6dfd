#pragma once

#include <QList>
#include <QtGlobal>

#include <deque>
#include <optional>
#include <vector>

namespace polvek {

// Whose turn it is on the line. The period tick makes every instrument due;
// the line polls one at a time, the one due longest first, so when the line
// cannot carry every instrument each period they take turns and share what
// it carries evenly. An instrument that gave no reading is backed off so the
// others keep their rate, and is back at full rate once it answers.
//
// Line time is the budget. Instruments that answer come first. Silent ones
// (those that missed their last poll, and those not asked yet since Start)
// are asked in the time the others leave over; while instruments that answer
// are waiting, the silent ones together get at most SilentShare of the line's
// recent time, however many they are. Among silent ones the one waiting
// longest goes first, so a long list of switched-off instruments is asked
// round, each no sooner than its back-off.
// Pure bookkeeping: every call is given the time, in milliseconds.
class Schedule {
public:
    static constexpr int PeriodMs = 200;
    // After a miss, while other instruments share the line: FirstBackoffMs,
    // doubling up to MaxBackoffMs. Alone on it an instrument is asked at every
    // tick, and the link leaves it alone for a second after a miss, so it is
    // seen again within a second of coming back.
    static constexpr int FirstBackoffMs = 1000;
    static constexpr int MaxBackoffMs = 10000;
    // Readings per second are counted over this much of the recent past.
    static constexpr int RateWindowMs = 5000;
    // The most of the line's time silent instruments take while others that
    // answer are waiting, counted over ShareWindowMs.
    static constexpr double SilentShare = 0.12;
    static constexpr int ShareWindowMs = 20000;

    enum class Outcome {
        Answered, // a reading with the instrument's status
        Missed,   // no good reply to the status request
        NotAsked, // nothing went out (cancelled, or held by the link)
    };

    // The instruments on the line, in the order they are listed; those that
    // stay keep their state.
    void setAddresses(const QList<int> &addresses);
    QList<int> addresses() const;

    // The period tick: instruments whose back-off has passed become due. One
    // whose poll is still under way is due again only if others share the
    // line; alone, a tick that comes while it is polled is skipped.
    void tick(qint64 now);
    // The instrument to poll now: none while a poll is under way or none is
    // due; else the one due longest. It is then under way.
    std::optional<int> next(qint64 now);
    // The poll of address ended.
    void done(int address, Outcome outcome, qint64 now);
    // Nothing under way, nothing due, back-offs forgotten, rates kept.
    void reset();

    bool busy() const { return underWay_.has_value(); }
    std::optional<int> underWay() const { return underWay_; }
    // Readings per second of address over the recent past.
    double rate(int address, qint64 now) const;
    // Polls in a row that got no reading; 0 once it answers.
    int misses(int address) const;
    // Whether address answered its last poll (false before it was asked).
    bool answering(int address) const;
    // The share of the line's time over the recent past that polls of silent
    // instruments took.
    double silentShare(qint64 now) const;
    // When a backed-off instrument is asked again; 0 when it is not backed off.
    qint64 retryAt(int address) const;

private:
    struct Entry {
        int address = 0;
        bool due = false;
        qint64 dueSince = 0;
        qint64 lastStart = -1;
        int misses = 0;
        bool answering = false;   // its last poll brought a reading
        bool startedSilent = false; // the poll under way is a silent instrument's
        qint64 retryAt = 0;
        std::deque<qint64> answers;    // times of the answers within the rate window
    };
    // A poll that ended: when, for how long, and whether a silent instrument's.
    struct Spent {
        qint64 end = 0;
        qint64 ms = 0;
        bool silent = false;
    };
    Entry *find(int address);
    const Entry *find(int address) const;
    void makeDue(Entry &e, qint64 now);
    void forget(qint64 now);

    std::vector<Entry> entries_;
    std::optional<int> underWay_;
    std::deque<Spent> spent_;   // the polls that ended within the share window
    qint64 since_ = -1;         // when the line's time began to be counted (the first poll since reset)
};

} // namespace polvek
