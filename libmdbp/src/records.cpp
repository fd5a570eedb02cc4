// Storage of the public record types: their growing arrays, copied texts
// and the free functions.
#include "values.hpp"

#include "status.hpp"

#include <libmdbp/sql.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace mdbp {

// Only blob and text values own a buffer; for the other types the union holds at most a number,
// which must not reach free().
void free_values(mdbp_value *values, std::uint32_t count) {
    if (!values)
        return;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (values[i].type == MDBP_TYPE_BLOB)
            std::free(values[i].value.blob);
        else if (values[i].type == MDBP_TYPE_TEXT)
            std::free(values[i].value.text);
    }
    std::free(values);
}

// The array is replaced only once realloc has succeeded, so on failure the old array and count
// stay valid. Growing may move the array, which leaves slots handed out earlier dangling.
template <typename T> bool append_slot(T *&array, std::uint32_t &count, T **slot) {
    if (count == std::numeric_limits<std::uint32_t>::max())
        return false;
    void *grown = std::realloc(array, (static_cast<std::size_t>(count) + 1) * sizeof(T));
    if (!grown)
        return false;
    array = static_cast<T *>(grown);
    *slot = &array[count++];
    // A zeroed slot has null pointers and zero counts, so the free functions can take it before it
    // is filled.
    std::memset(*slot, 0, sizeof(T));
    return true;
}

// The template body is only visible here, so each element type used by other sources needs an
// instantiation, or they fail to link.
template bool append_slot<mdbp_value>(mdbp_value *&, std::uint32_t &, mdbp_value **);
template bool append_slot<mdbp_statement>(mdbp_statement *&, std::uint32_t &, mdbp_statement **);
template bool append_slot<mdbp_operation>(mdbp_operation *&, std::uint32_t &, mdbp_operation **);

char *copy_text(const char *text, std::size_t length) {
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    // memcpy must not be given a null text, even for zero bytes.
    if (length)
        std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

namespace {

int no_memory() {
    set_status_errno(kNoMemory, ENOMEM);
    return 0;
}

// Appends a value; ownership of any buffer in value passes to the statement.
int append(mdbp_statement *statement, const mdbp_value &value) {
    if (!statement) {
        set_status(kError, "no statement given");
        return 0;
    }
    mdbp_value *slot = nullptr;
    // On failure nothing was stored, so a buffer in value still belongs to the caller, which has
    // to free it.
    if (!append_slot(statement->values, statement->value_count, &slot))
        return no_memory();
    *slot = value;
    set_ok();
    return 1;
}

mdbp_value make(std::int32_t index, std::int32_t type) {
    mdbp_value value{};
    value.index = index;
    value.type = type;
    return value;
}

} // namespace
} // namespace mdbp

using namespace mdbp;

extern "C" {

// Releases the contents, not the record itself, which may live on the stack or inside a
// transaction's array.
void mdbp_free_statement(mdbp_statement *statement) {
    if (!statement)
        return;
    std::free(statement->sql);
    free_values(statement->values, statement->value_count);
    std::memset(statement, 0, sizeof *statement);
}

void mdbp_free_transaction(mdbp_transaction *transaction) {
    if (!transaction)
        return;
    for (std::uint32_t i = 0; i < transaction->statement_count && transaction->statements; ++i)
        mdbp_free_statement(&transaction->statements[i]);
    std::free(transaction->statements);
    std::memset(transaction, 0, sizeof *transaction);
}

void mdbp_free_sql_event(mdbp_sql_event *event) {
    if (!event)
        return;
    for (std::uint32_t i = 0; i < event->operation_count && event->operations; ++i) {
        mdbp_operation &op = event->operations[i];
        std::free(op.table);
        free_values(op.old_values, op.old_value_count);
        free_values(op.new_values, op.new_value_count);
    }
    std::free(event->operations);
    std::memset(event, 0, sizeof *event);
}

void mdbp_free_log(mdbp_log *entry) {
    if (!entry)
        return;
    // Gives up this record's reference; the JSON lives on while someone else holds one.
    json_object_put(entry->data);
    std::memset(entry, 0, sizeof *entry);
}

void mdbp_free_namespace(mdbp_namespace *entry) {
    if (!entry)
        return;
    std::free(entry->key);
    std::memset(entry, 0, sizeof *entry);
}

// Returns the first value whose index equals column, from the old or the new row. The pointer
// refers into the operation, so it is valid only until the event is freed.
const mdbp_value *mdbp_operation_get_column(const mdbp_operation *operation, int old, int32_t column) {
    if (!operation)
        return nullptr;
    const mdbp_value *values = old ? operation->old_values : operation->new_values;
    std::uint32_t count = old ? operation->old_value_count : operation->new_value_count;
    for (std::uint32_t i = 0; values && i < count; ++i)
        if (values[i].index == column)
            return &values[i];
    return nullptr;
}

int mdbp_sql_prepare_statement(mdbp_statement *statement, const char *sql) {
    if (!statement || !sql) {
        set_status(kError, "no statement given");
        return 0;
    }
    // Copied before the old text is freed, so a failed allocation leaves the statement as it was.
    // A new record must be zeroed beforehand, as its old pointers are freed below.
    char *copy = copy_text(sql, std::strlen(sql));
    if (!copy)
        return no_memory();
    free_values(statement->values, statement->value_count);
    std::free(statement->sql);
    statement->values = nullptr;
    statement->value_count = 0;
    statement->sql = copy;
    set_ok();
    return 1;
}

int mdbp_sql_bind_null(mdbp_statement *statement, int32_t index) {
    return append(statement, make(index, MDBP_TYPE_NULL));
}

int mdbp_sql_bind_int(mdbp_statement *statement, int32_t index, int32_t value) {
    mdbp_value v = make(index, MDBP_TYPE_INT);
    v.value.int32 = value;
    return append(statement, v);
}

int mdbp_sql_bind_int64(mdbp_statement *statement, int32_t index, int64_t value) {
    mdbp_value v = make(index, MDBP_TYPE_INT64);
    v.value.int64 = value;
    return append(statement, v);
}

int mdbp_sql_bind_double(mdbp_statement *statement, int32_t index, double value) {
    mdbp_value v = make(index, MDBP_TYPE_DOUBLE);
    v.value.real = value;
    return append(statement, v);
}

int mdbp_sql_bind_text(mdbp_statement *statement, int32_t index, const char *text) {
    if (!text)
        return mdbp_sql_bind_null(statement, index);
    std::size_t length = std::strlen(text);
    // The stored length counts the terminator, so "ann" gets 4; the limit keeps length + 1 within
    // 32 bits.
    if (length >= std::numeric_limits<std::uint32_t>::max()) {
        set_status(kError, "text value too long");
        return 0;
    }
    mdbp_value v = make(index, MDBP_TYPE_TEXT);
    v.value.text = copy_text(text, length);
    if (!v.value.text)
        return no_memory();
    v.length = static_cast<std::uint32_t>(length + 1);
    if (!append(statement, v)) {
        std::free(v.value.text);
        return 0;
    }
    return 1;
}

int mdbp_sql_bind_blob(mdbp_statement *statement, int32_t index, const void *bytes, uint32_t length) {
    if (!bytes && length) {
        set_status(kError, "no blob bytes given");
        return 0;
    }
    mdbp_value v = make(index, MDBP_TYPE_BLOB);
    // Even an empty blob gets a buffer, so that it stays a blob and never
    // turns into NULL when bound.
    v.value.blob = static_cast<std::uint8_t *>(std::malloc(length ? length : 1));
    if (!v.value.blob)
        return no_memory();
    if (length)
        std::memcpy(v.value.blob, bytes, length);
    v.length = length;
    if (!append(statement, v)) {
        std::free(v.value.blob);
        return 0;
    }
    return 1;
}

// The pointer stays valid only until the next statement is added, since that may move the array:
// fill one statement before asking for another. The transaction owns it and frees it.
mdbp_statement *mdbp_sql_transaction_new_statement(mdbp_transaction *transaction) {
    if (!transaction) {
        set_status(kError, "no transaction given");
        return nullptr;
    }
    mdbp_statement *slot = nullptr;
    if (!append_slot(transaction->statements, transaction->statement_count, &slot)) {
        no_memory();
        return nullptr;
    }
    set_ok();
    return slot;
}

}
