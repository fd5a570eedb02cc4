// The SQL API calls that go to the database daemon.
#include "client.hpp"
#include "status.hpp"

#include <libmdbp/frame.hpp>
#include <libmdbp/sql.h>

namespace mdbp {
namespace {

bool remote_success(std::int32_t status) { return status == 0 || status == 100 || status == 101; }

int run_remote(std::uint8_t type, const tul::JsonPtr &body) {
    Result result;
    int early;
    // Without an answer to evaluate, early holds the return value and result must not be used.
    if (!request_answered(type, body, &result, nullptr, early))
        return early;
    set_status(result.status, result.msg, result.rowid);
    return remote_success(result.status) ? 1 : 0;
}

} // namespace
} // namespace mdbp

using namespace mdbp;

extern "C" {

int mdbp_sql_run_transaction(const mdbp_transaction *transaction) {
    if (!transaction) {
        set_status(kError, "no transaction given");
        return 0;
    }
    return run_remote(0x10, encode_transaction(*transaction));
}

int mdbp_sql_run_statement(const mdbp_statement *statement) {
    if (!statement) {
        set_status(kError, "no statement given");
        return 0;
    }
    // A transaction of one statement, without copying it.
    mdbp_transaction single{1, const_cast<mdbp_statement *>(statement)};
    // single only borrows the statement, so it must not go to mdbp_free_transaction.
    return run_remote(0x10, encode_transaction(single));
}

int mdbp_sql_run_statement_local(const mdbp_statement *statement) {
    if (!statement) {
        set_status(kError, "no statement given");
        return 0;
    }
    return run_remote(0x12, encode_statement(*statement));
}

}
