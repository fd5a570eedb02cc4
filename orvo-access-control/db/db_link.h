#pragma once

// Connects to the database daemon (retrying until it answers), attaches the
// in-memory tables, creates the schema and installs the event handlers.
bool db_link_connect();
