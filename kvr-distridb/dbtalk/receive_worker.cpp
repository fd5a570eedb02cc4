// Which thread is the receive worker, so that code on it never waits for
// an answer only that thread can deliver.
#include "dbtalk/receive_worker.hpp"

namespace distridb {

namespace {
thread_local bool receive_worker = false;
}

void mark_receive_worker() { receive_worker = true; }
bool on_receive_worker() { return receive_worker; }

} // namespace distridb
