#pragma once

// Member address look-ups through the network discovery daemon.

// Ends every pending look-up without calling its caller.
void kvrnd_cancel_all_lookups();
