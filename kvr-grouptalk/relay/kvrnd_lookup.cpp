// Member addresses asked of the network discovery daemon.
#include "relay/kvrnd_lookup.h"

#include <libtul/log.h>

void kvrnd_cancel_all_lookups() { tul_log_info("KVRND", "Cancelling all lookups\n"); }
