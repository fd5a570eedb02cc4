#include "db_link.h"

// The database client arrives with the database protocol library.
bool db_link_connect() { return true; }
