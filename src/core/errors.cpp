/*
 * Defines each error class's destructor, and classifies a SQLite result code as busy or locked.
 */
#include "core/errors.hpp"

#include <sqlite3.h>

namespace core {

Refusal::~Refusal() = default;
ValueError::~ValueError() = default;
CodedError::~CodedError() = default;
DecimalError::~DecimalError() = default;
DecimalInvalidOperation::~DecimalInvalidOperation() = default;
DecimalDivisionByZero::~DecimalDivisionByZero() = default;
JsonError::~JsonError() = default;
SqliteError::~SqliteError() = default;
FileError::~FileError() = default;

bool SqliteError::busy() const noexcept {
  // The low byte is the primary code, so extended codes like SQLITE_BUSY_SNAPSHOT also count as
  // busy.
  const int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace core
