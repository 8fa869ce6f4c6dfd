#pragma once

// Simulated instruments served on a fresh pseudo-terminal for each test, and a
// temporary folder for its files: what the command-line tests run against.

#include "PtyServer.h"
#include "Instrument.h"

#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

class PtyBench {
protected:
    // A new line and folder; called from each test's init().
    void resetBench()
    {
        server_.reset();
        instruments_.clear();
        server_ = std::make_unique<polvek::sim::PtyServer>();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }
    // An instrument of model at address on the line, which starts with the first.
    polvek::sim::Instrument &serve(int model, int address)
    {
        instruments_.push_back(std::make_unique<polvek::sim::Instrument>(model, address));
        server_->addInstrument(instruments_.back().get());
        QString error;
        if (!server_->running())
            [&] { QVERIFY2(server_->start(&error), qPrintable(error)); }();
        return *instruments_.back();
    }
    QString port() const { return server_->slavePath(); }

    std::vector<std::unique_ptr<polvek::sim::Instrument>> instruments_;
    std::unique_ptr<polvek::sim::PtyServer> server_;
    std::unique_ptr<QTemporaryDir> dir_;
};
