#pragma once

// Module eventing: queues, threads and the periodic worker.
bool olep_start();
// Asks the other controllers for the state of the inputs and outputs that
// passages use; missing answers are logged and start-up goes on.
void olep_learn_remote_io_states();
