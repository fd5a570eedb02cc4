#pragma once

// Starts the schedule event loop and registers every schedule of the database.
bool schedules_start();
