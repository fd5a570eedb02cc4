#pragma once

// Initialises every passage that has an output on this module.
bool passages_init_local();
