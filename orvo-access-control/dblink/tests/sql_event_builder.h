#pragma once

// SQL events as the database client hands them over, built by the test.
#include <libmdbp/types.h>

#include <deque>
#include <string>
#include <vector>

class SqlEventBuilder {
  public:
    // The row id in column 1 (new values for an insert, old values else).
    SqlEventBuilder &op(const std::string &table, int32_t kind, int64_t id) {
        mdbp_value value{};
        value.index = 1;
        value.type = MDBP_TYPE_INT64;
        value.value.int64 = id;
        return add(table, kind, {value});
    }
    // A row whose column 1 is missing (no values) or given as they are.
    SqlEventBuilder &op_values(const std::string &table, int32_t kind, std::vector<mdbp_value> values) {
        return add(table, kind, std::move(values));
    }

    const mdbp_sql_event *event() {
        operations_.clear();
        for (size_t i = 0; i < tables_.size(); ++i) {
            mdbp_operation operation{};
            operation.op = kinds_[i];
            operation.table = tables_[i].data();
            auto &values = values_[i];
            if (kinds_[i] == MDBP_OP_INSERT) {
                operation.new_value_count = static_cast<uint32_t>(values.size());
                operation.new_values = values.data();
            } else {
                operation.old_value_count = static_cast<uint32_t>(values.size());
                operation.old_values = values.data();
            }
            operations_.push_back(operation);
        }
        event_.operation_count = static_cast<uint32_t>(operations_.size());
        event_.operations = operations_.data();
        return &event_;
    }

  private:
    SqlEventBuilder &add(const std::string &table, int32_t kind, std::vector<mdbp_value> values) {
        tables_.push_back(table);
        kinds_.push_back(kind);
        values_.push_back(std::move(values));
        return *this;
    }

    std::deque<std::string> tables_;
    std::vector<int32_t> kinds_;
    std::deque<std::vector<mdbp_value>> values_;
    std::vector<mdbp_operation> operations_;
    mdbp_sql_event event_{};
};
