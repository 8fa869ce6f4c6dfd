#pragma once

#include "LinkThread.h"

#include <QDialog>
#include <QList>

class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace polvek {

class MainState;
struct CommandResult;

// What the search is for: the instrument at an address where nothing answered
// (the first that answers is taken), or every instrument on the bus, for the
// user to pick one.
enum class SearchMode { FirstAnswer, WholeBus };

// Finds an instrument whose address is unknown: probes 0..255 with a read
// request and takes the first address that gives a complete reply, or lists
// every instrument that answers.
class TFormFindApparat : public QDialog {
    Q_OBJECT
public:
    explicit TFormFindApparat(MainState &main, SearchMode mode = SearchMode::FirstAnswer);

    // Handlers, named after their controls.
    void ButtonFindClick();
    // Stops a search after the probe in progress; with no search running it
    // closes the dialog.
    void ButtonStopClick();
    // A request to close (the title bar's close): during a search it stops it,
    // and the dialog closes once the search has stopped (a whole-bus scan: with
    // nothing picked).
    void FormClose();

    bool Searching() const { return searching_; }

    bool SearchStop = false;

    // Controls; objectName = the member's name.
    QLabel *PanelAddr = nullptr;
    QProgressBar *ProgressBarFind = nullptr;
    QPushButton *ButtonFind = nullptr;
    QPushButton *ButtonStop = nullptr;
    QCheckBox *CheckBoxWholeBus = nullptr; // scan all 256 addresses instead of stopping at the first
    QListWidget *ListFound = nullptr;      // what the whole-bus scan found
    QPushButton *ButtonPick = nullptr;
    QPushButton *ButtonPickAll = nullptr; // "Опрашивать все найденные"
    QLabel *LabelTimeLeft = nullptr;
    QLabel *LabelState = nullptr;          // what the dialog does, or has done
    QLabel *LabelCounters = nullptr;       // the last scan's own exchange counts

public slots:
    void reject() override { FormClose(); }

protected:
    // Escape during a search stops it and leaves the dialog open with what it
    // found (a second Escape while it stops closes it once stopped); with no
    // search running Escape closes the dialog.
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Shows the list of what a whole-bus scan finds, and its buttons, while
    // the whole bus is asked for, so the dialog has its size before a scan.
    void ShowWholeBusParts(bool shown);
    void Search();
    // The port the search needs, opened when polling had it closed.
    void PortReady(const CommandResult &result);
    void Probe();
    void SearchDone(const SearchResult &result);
    void ShowIdleState();
    // Controls as they are when no search runs.
    void SearchEnded();
    // Takes the instrument chosen in the list.
    void Pick();
    // Every instrument found is polled from now on, the first one shown; during
    // a scan it stops, and those found by then are taken.
    void PickAll();

    MainState &main_;
    const SearchMode mode_;
    bool searching_ = false;
    bool closeRequested_ = false; // closing was asked for during a whole-bus scan
    bool pickAllRequested_ = false; // "Опрашивать все найденные" during a scan
    QList<SearchHit> hits_;
};

// Creates the dialog, shows it modally and destroys it when it has closed. The
// whole-bus scan starts as soon as the dialog is up.
void ShowFindApparat(MainState &main, SearchMode mode = SearchMode::FirstAnswer);

} // namespace polvek
