#pragma once

namespace polvek::cli {

// What polvek-read's exit status tells a script. Codes 3 and 4 mean nothing was
// read; 5 and 6 mean the run stopped part-way and every line written is whole;
// 7 is a verdict on the unit measured, so each of the others wins over it.
enum ExitCode : int {
    ExitDone = 0,        // limit reached, search found something, or stopped by SIGINT/SIGTERM
    ExitUsage = 2,       // bad arguments or config file, or a --set the model cannot take
    ExitNoPort = 3,      // the port cannot be opened (or the port list cannot be read)
    ExitNoInstrument = 4, // nothing answers at the address (or anywhere in the searched range)
    ExitLineLost = 5,    // the port went away during the run: unplugged adapter, closed pseudo-terminal
    ExitWriteError = 6,  // the output cannot be created or written (with --reconnect: at the start, or still at the end)
    ExitOutOfLimits = 7, // a reading was outside its limits, and nothing worse happened
    // Ended by signal N (SIGQUIT, SIGPIPE, or SIGHUP with no file to open
    // again): 128 + N, as a shell shows a program that signal killed; every
    // line written is whole and --stats written. SIGINT and SIGTERM are the
    // ordinary way to stop and give 0.
    ExitSignal = 128,
};

} // namespace polvek::cli
