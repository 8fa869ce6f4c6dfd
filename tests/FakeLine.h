/*
 * Plays a serial line in memory, with no thread and no waiting. write() records each request and
 * may queue a reply, read() hands replies out in order, and a test sets up and inspects both
 * through the public fields.
 */
#pragma once

#include "SerialLine.h"

#include <QByteArray>
#include <QList>
#include <QString>

// A scripted line: records what is written and hands out queued replies.
class FakeLine final : public polvek::SerialLine {
public:
    bool open(const QString &path) override
    {
        ++opens;
        lastPath = path;
        open_ = !failOpen;
        return open_;
    }
    void close() override
    {
        ++closes;
        open_ = false;
    }
    bool isOpen() const override { return open_; }
    void discardInput() override
    {
        ++discards;
        replies.clear();
    }
    bool write(const std::uint8_t *data, int n) override
    {
        writes.append(QByteArray(reinterpret_cast<const char *>(data), n));
        // Queuing at write time lets the reply survive a discardInput() made just before sending,
        // which empties replies. It serves one write only.
        if (!nextReply.isNull()) {
            replies.append(nextReply);
            nextReply = QByteArray();
        }
        return open_;
    }
    int read(std::uint8_t *data, int n) override
    {
        if (replies.isEmpty())
            return 0;
        // One call uses up one whole reply: 13 bytes read with n = 5 give 5, and the other 8 are
        // dropped.
        const QByteArray r = replies.takeFirst();
        const int k = int(std::min<qsizetype>(r.size(), n));
        std::copy_n(r.constData(), k, reinterpret_cast<char *>(data));
        return k;
    }
    bool lost() const override { return false; }
    polvek::OpenFailure openFailure() const override { return failOpen ? whyOpenFails : polvek::OpenFailure(); }

    bool failOpen = false;
    polvek::OpenFailure whyOpenFails;
    QByteArray nextReply; // queued by the next write
    QList<QByteArray> replies;
    QList<QByteArray> writes;
    QString lastPath;
    int opens = 0, closes = 0, discards = 0;

private:
    bool open_ = false;
};
