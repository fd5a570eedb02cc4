#pragma once

// Binding a statement's values to an SQLite statement, shared by the client
// library (local statements) and the database daemon (client requests), so
// that both read the value codes the same way.

#include <libmdbp/types.h>

#include <sqlite3.h>

#include <cstdint>

namespace mdbp {

// SQLITE_OK, the engine's code of a failed bind, or SQLITE_MISMATCH for a
// value type code the protocol does not know (unknown_type is then true).
inline int bind_statement_values(sqlite3_stmt *statement, const mdbp_statement &source, bool &unknown_type) {
    unknown_type = false;
    for (std::uint32_t i = 0; i < source.value_count; ++i) {
        const mdbp_value &v = source.values[i];
        int rc = SQLITE_OK;
        switch (v.type) {
        case MDBP_TYPE_NULL:
            rc = sqlite3_bind_null(statement, v.index);
            break;
        case MDBP_TYPE_BLOB:
            // A zero-length blob must stay a blob, not become NULL.
            rc = v.length && v.value.blob
                     ? sqlite3_bind_blob(statement, v.index, v.value.blob, static_cast<int>(v.length), SQLITE_STATIC)
                     : sqlite3_bind_zeroblob(statement, v.index, 0);
            break;
        case MDBP_TYPE_DOUBLE:
            rc = sqlite3_bind_double(statement, v.index, v.value.real);
            break;
        case MDBP_TYPE_INT:
            rc = sqlite3_bind_int(statement, v.index, v.value.int32);
            break;
        case MDBP_TYPE_INT64:
            rc = sqlite3_bind_int64(statement, v.index, v.value.int64);
            break;
        case MDBP_TYPE_TEXT:
            rc = sqlite3_bind_text(statement, v.index, v.value.text ? v.value.text : "", -1, SQLITE_STATIC);
            break;
        default:
            unknown_type = true;
            return SQLITE_MISMATCH;
        }
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

} // namespace mdbp
