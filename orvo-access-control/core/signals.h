#pragma once

// Stop requests (SIGTERM, SIGINT) are taken by one thread that writes out
// the buffered log lines before the process ends, so that a supervisor's
// stop never loses the last lines. Called before any other thread starts,
// so that every thread inherits the blocked signals.
bool signals_start();
