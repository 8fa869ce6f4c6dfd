#pragma once

#include <array>

namespace polvek {

// What the session is doing. Exactly one at a time, changed in one place
// (Session::setState).
enum class RunState {
    Idle,      // port closed, nothing polls
    Starting,  // the port is being opened and the address probed
    Searching, // the address search dialog is open
    Polling,   // the timer polls the instrument
    Service,   // a service dialog is open; polling is held
    Reconnecting, // the line was lost; the same port is tried again every second
};
inline constexpr int RunStateCount = 6;

// What the user (or a dialog) can ask of the window.
enum class UserAction {
    Start,        // Старт, or a dialog's invoke Start
    Stop,         // Стоп, or a dialog's invoke Stop
    Tick,         // the poll timer
    RangeOrMode,  // a range list or AC/DC: one command frame
    SetAddress,   // the address change dialog
    Calibrate,    // the calibration dialog
    CaptureAdc,   // the ADC capture dialog (Alt+F)
    Exit,         // Выход or closing the window
    FindDevices,  // Поиск приборов: every address of the bus, for the user to pick from
};
inline constexpr int UserActionCount = 9;

// Which action each state allows; columns in RunState order:
//                                       Idle   Starting Searching Polling Service Reconnecting
inline constexpr std::array<std::array<bool, RunStateCount>, UserActionCount> ActionTable{{
    /* Start       */ {true, false, false, true, true, true},
    /* Stop        */ {true, true, true, true, true, true},
    /* Tick        */ {false, false, false, true, false, false},
    /* RangeOrMode */ {false, false, false, true, false, false},
    /* SetAddress  */ {false, false, false, true, false, false},
    /* Calibrate   */ {false, false, false, true, false, false},
    /* CaptureAdc  */ {true, false, false, true, false, false},
    /* Exit        */ {true, true, true, true, true, true},
    /* FindDevices */ {true, false, false, true, false, false},
}};

constexpr bool Allowed(RunState state, UserAction action)
{
    return ActionTable[static_cast<int>(action)][static_cast<int>(state)];
}

} // namespace polvek
