#pragma once

#include "LinkThread.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

namespace polvek {

class LinkContext;

// The operations the link thread runs, one unit each, over the context they
// share; every one of them runs on the link thread. One that goes on over
// several exchanges takes the generation it was asked for under and ends
// early once that is cancelled. Progress comes on context as queued calls;
// the result is the caller's to deliver.

// Opens path unless the port is open, then asks address for its status.
StartResult StartOperation(LinkContext &c, const QString &path, int address);

// How a poll ended: a reading went out as the owner's reading(), the poll
// showed nothing, or nothing was asked of an instrument left alone.
enum class PollEnd { Read, CutShort, Held };
PollEnd PollOperation(LinkContext &c, int address, int generation);

// Opens path unless the port is open.
CommandResult OpenOperation(LinkContext &c, const QString &path);
// A request that has no reply, then waitMs for the instrument to act on it;
// opens path first unless it is empty or the port is open.
CommandResult CommandOperation(LinkContext &c, const QString &path, const Request &request, int waitMs);
// The P command for range index of the changed list of listModel.
CommandResult RangeOperation(LinkContext &c, int address, int listModel, RangeList changed, int index);
// The M command for AC or DC.
CommandResult ModeOperation(LinkContext &c, int address, int listModel, bool ac);

// Asks each address from..to for its status; stops at the first that answers unless all is set.
SearchResult SearchOperation(LinkContext &c, int from, int to, bool all, int generation,
                             const QPointer<QObject> &context, const LinkThread::Callback<int> &probing,
                             const LinkThread::Callback<SearchHit> &hit);
// count ADC read requests on channel, each code to sample; opens path first unless open.
AdcResult AdcOperation(LinkContext &c, const QString &path, int address, std::uint8_t channel, int count,
                       int generation, const QPointer<QObject> &context,
                       const LinkThread::Callback<std::optional<std::uint16_t>> &sample);

} // namespace polvek
