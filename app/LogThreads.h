#pragma once

// Readies log records of threads other than the main one. The library
// creates the locks behind them (its list of per-thread log states, the
// component levels and the queue of records waiting for the main thread) on
// first use, behind a check made in its own code, which the thread sanitizer
// cannot see. Called on the main thread with the log target in place and
// before any worker thread starts, it makes that first use on a thread it
// joins and on the main thread, so the locks' creation is ordered before
// every later thread. It emits no log record.
void prepareLogForThreads();
