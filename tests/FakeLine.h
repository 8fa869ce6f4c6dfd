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
        const QByteArray r = replies.takeFirst();
        const int k = int(std::min<qsizetype>(r.size(), n));
        std::copy_n(r.constData(), k, reinterpret_cast<char *>(data));
        return k;
    }
    bool lost() const override { return false; }
    QString openError() const override { return failOpen ? openErrorText : QString(); }
    bool openDenied() const override { return failOpen && openRefused; }

    bool failOpen = false;
    QString openErrorText; // why an open fails, in the system's words
    bool openRefused = false;
    QByteArray nextReply; // queued by the next write
    QList<QByteArray> replies;
    QList<QByteArray> writes;
    QString lastPath;
    int opens = 0, closes = 0, discards = 0;

private:
    bool open_ = false;
};
