// What the database holds about one module: its heartbeat, the objects
// wired to its ports, and moving them all to another module.
#include "module_db.h"

#include "db/statement.h"

#include <libmdbp/sql.h>

namespace {

constexpr std::size_t kNameLimit = 127;

// One way a passage can be wired to a module: the column with the module id, the column with the
// port number and the kind of port. Listing, replacing and adopting all loop over the table of
// these, so a new pair of columns needs just a row there.
struct PassagePort {
    const char *module_column;
    const char *io_column;
    module_port_kind kind;
};

// Column names can't be bound as SQL parameters and are pasted into the query text, so they must
// stay constants. The order of the rows is also the order in which ports are listed.
constexpr PassagePort kPassagePorts[] = {
    {"out_pulse_moduleid", "out_pulse_io", MODULE_PORT_RELAY},
    {"out_open_moduleid", "out_open_io", MODULE_PORT_RELAY},
    {"out_stop_moduleid", "out_stop_io", MODULE_PORT_RELAY},
    {"out_close_moduleid", "out_close_io", MODULE_PORT_RELAY},
    {"in_opened_moduleid", "in_opened_io", MODULE_PORT_INPUT},
    {"in_closed_moduleid", "in_closed_io", MODULE_PORT_INPUT},
    {"in_obstacle_moduleid", "in_obstacle_io", MODULE_PORT_INPUT},
};

// The tables whose single module-id column is "moduleid".
constexpr const char *kModuleTables[] = {"reader", "io_connection", "printer", "rem"};

// Reader connection codes of the ports a module has; the others (network,
// LoRa, HTTP, USB) occupy no port.
bool reader_port_kind(std::int32_t connection, int &kind) {
    // For a connection without a port kind is left as it was, so callers must test the result
    // before using it.
    switch (connection) {
    case 1: kind = MODULE_PORT_SERIAL; return true;
    case 2: kind = MODULE_PORT_WIEGAND; return true;
    case 5: kind = MODULE_PORT_M40; return true;
    case 6: kind = MODULE_PORT_CAN; return true;
    case 7: kind = MODULE_PORT_M50; return true;
    default: return false;
    }
}

// Runs one query per kind of port, so a passage appears once for each port it has on the module:
// with a pulse output and an opened input there, it gives a relay entry and an input entry.
bool read_passages(const std::string &module_id, std::vector<ModuleDevice> &out) {
    for (const PassagePort &port : kPassagePorts) {
        // The column names are this file's own.
        const std::string sql = std::string("SELECT id, name, ") + port.io_column + " FROM passage WHERE " +
                                port.module_column + " = ? ORDER BY id";
        DbStatement statement(sql.c_str());
        statement.bind_text(1, module_id);
        bool ok = statement.read([&](mdbp_row *row) {
            ModuleDevice device{"passage", port.kind, mdbp_sql_column_int(row, 2), mdbp_sql_column_int64(row, 0),
                                db_column_text(row, 1, kNameLimit)};
            // Port numbers start at 1; a lower value means that nothing is wired, and the row is
            // skipped without failing the read.
            if (device.conn >= 1)
                out.push_back(std::move(device));
            return true;
        });
        // Entries of the ports read before stay in out, so a caller must not use the list after
        // false.
        if (!ok)
            return false;
    }
    return true;
}

bool read_io_connections(const std::string &module_id, std::vector<ModuleDevice> &out) {
    DbStatement statement("SELECT id, name, io, type FROM io_connection WHERE moduleid = ? ORDER BY id");
    statement.bind_text(1, module_id);
    return statement.read([&](mdbp_row *row) {
        // Type 1 is an output; every other type watches an input.
        const int kind = mdbp_sql_column_int(row, 3) == 1 ? MODULE_PORT_RELAY : MODULE_PORT_INPUT;
        ModuleDevice device{"io_connection", kind, mdbp_sql_column_int(row, 2), mdbp_sql_column_int64(row, 0),
                            db_column_text(row, 1, kNameLimit)};
        if (device.conn >= 1)
            out.push_back(std::move(device));
        return true;
    });
}

bool read_readers(const std::string &module_id, std::vector<ModuleDevice> &out) {
    DbStatement statement("SELECT id, name, connection, port FROM reader WHERE moduleid = ? ORDER BY id");
    statement.bind_text(1, module_id);
    return statement.read([&](mdbp_row *row) {
        int kind = 0;
        // Readers on connections that occupy no port are left out of the list.
        if (reader_port_kind(mdbp_sql_column_int(row, 2), kind))
            out.push_back({"reader", kind, mdbp_sql_column_int(row, 3), mdbp_sql_column_int64(row, 0),
                           db_column_text(row, 1, kNameLimit)});
        return true;
    });
}

} // namespace

bool module_db_ota_state(const std::string &module_id, ModuleOtaState &out) {
    // Cleared first, so a module without a row leaves the defaults here and not the values of an
    // earlier call.
    out = ModuleOtaState{};
    DbStatement statement(
        "SELECT current_version, ota_state, target_version, steps FROM memdb.module_state WHERE id = ?");
    statement.bind_text(1, module_id);
    return statement.read([&](mdbp_row *row) {
        out.current_version = mdbp_sql_column_int64(row, 0);
        out.ota_state = mdbp_sql_column_int(row, 1);
        out.target_version = mdbp_sql_column_int64(row, 2);
        out.steps = mdbp_sql_column_int64(row, 3);
        return true;
    });
}

bool module_db_devices(const std::string &module_id, std::vector<ModuleDevice> &out) {
    out.clear();
    // Passages come first, then I/O connections, then readers. The first read that fails ends the
    // chain, and out may then hold part of the list.
    return read_passages(module_id, out) && read_io_connections(module_id, out) && read_readers(module_id, out);
}

// Collects eleven updates, seven passage columns and four tables, and runs them as one
// transaction, so the module's objects are not left split between two ids. Passage columns are
// handled one by one, because a passage can have ports on several modules. Printers and the rem
// table move too, although module_db_devices does not list them.
bool module_db_replace(const std::string &old_id, const std::string &new_id) {
    DbTransaction transaction;
    for (const PassagePort &port : kPassagePorts)
        if (!db_add_update_text_column(transaction, "passage", port.module_column, new_id, old_id))
            return false;
    for (const char *table : kModuleTables)
        if (!db_add_update_text_column(transaction, table, "moduleid", new_id, old_id))
            return false;
    return transaction.run();
}

// Goes over the same columns as module_db_replace but passes no old id, so the change is not
// limited to the objects of one former module.
bool module_db_adopt_all(const std::string &module_id) {
    DbTransaction transaction;
    for (const PassagePort &port : kPassagePorts)
        if (!db_add_set_text_column(transaction, "passage", port.module_column, module_id))
            return false;
    for (const char *table : kModuleTables)
        if (!db_add_set_text_column(transaction, table, "moduleid", module_id))
            return false;
    return transaction.run();
}
