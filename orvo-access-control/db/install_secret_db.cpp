// The installation secret in the replicated database, made once for the
// cluster so that every module checks user QR codes alike.
#include "install_secret_db.h"

#include "statement.h"

bool db_install_secret_get(std::string &secret) {
    // Cleared first because the row callback does not run for an empty table.
    secret.clear();
    DbStatement statement("SELECT secret FROM install_secret WHERE id = 1");
    return statement.read([&](mdbp_row *row) {
        secret = db_column_text(row, 0, 256);
        return true;
    });
}

bool db_install_secret_create(const std::string &secret) {
    DbStatement statement("INSERT OR IGNORE INTO install_secret (id, secret) VALUES (1, ?)");
    statement.bind_text(1, secret);
    return statement.run();
}
