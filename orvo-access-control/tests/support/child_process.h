#pragma once

// A child process of a test, found on PATH, with a deadline.
#include <string>
#include <vector>

struct ChildResult {
    int status = -1; // exit status, -1 when it did not end in time
    std::string output; // standard output and standard error
};

// Runs argv (found on PATH) and gives up after the deadline.
ChildResult run_child(const std::vector<std::string> &argv, int deadline_s);
