#pragma once
// One-value reads for tests that look straight into a store's SQLite file.
#include <cstdint>
#include <string>

#include "core/sqlite.hpp"

namespace support {

// First column of the first row as an integer; -1 when the query gives no row.
inline std::int64_t first_number(core::sqlite::Connection& conn, const std::string& sql) {
  core::sqlite::Statement st(conn, sql);
  return st.step() ? st.column_int64(0) : -1;
}

// First column of the first row as text; "<none>" when the query gives no row.
inline std::string first_text(core::sqlite::Connection& conn, const std::string& sql) {
  core::sqlite::Statement st(conn, sql);
  return st.step() ? st.column_text(0) : "<none>";
}

}  // namespace support
