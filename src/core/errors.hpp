#pragma once
// Error kinds shared by the whole program. Every class keeps its key function
// (the destructor) out of line in errors.cpp so that type identity, and so
// catch, works across the shared libraries.
#include <stdexcept>
#include <string>

namespace core {

// Base of every refusal the owner can be shown: bad input or a coded service
// answer. `code()` is the text the dashboard shows. Decimal, SQLite, file,
// crypto and HTTP failures are not refusals (the dashboard answers them as
// internal failures), so they never derive from this.
class Refusal : public std::runtime_error {
 public:
  Refusal(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  ~Refusal() override;
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// Bad input: the plain value/argument refusal. Carries one text, a code such
// as "field_invalid" or a short sentence, and nothing else; code() is that text.
class ValueError : public Refusal {
 public:
  explicit ValueError(const std::string& text) : Refusal(text, text) {}
  ~ValueError() override;
};

// A refusal that carries a machine code separate from its message.
class CodedError : public Refusal {
 public:
  CodedError(std::string code, const std::string& message) : Refusal(std::move(code), message) {}
  explicit CodedError(const std::string& code) : CodedError(code, code) {}
  ~CodedError() override;
};

// Decimal arithmetic signals (division by zero, invalid operation). Not a
// value error: the dashboard treats these as internal failures.
class DecimalError : public std::runtime_error {
 public:
  explicit DecimalError(const std::string& what) : std::runtime_error(what) {}
  ~DecimalError() override;
};
class DecimalInvalidOperation : public DecimalError {
 public:
  explicit DecimalInvalidOperation(const std::string& what = "invalid operation") : DecimalError(what) {}
  ~DecimalInvalidOperation() override;
};
class DecimalDivisionByZero : public DecimalError {
 public:
  explicit DecimalDivisionByZero(const std::string& what = "division by zero") : DecimalError(what) {}
  ~DecimalDivisionByZero() override;
};

// Malformed or over-limit JSON. The reason lets each caller map it to its own
// code ("nonfinite_json", "duplicate_json_key", ...).
class JsonError : public ValueError {
 public:
  enum class Reason { syntax, encoding, nonfinite, duplicate_key, too_deep, number_too_large, too_large, not_object };
  JsonError(Reason reason, const std::string& message) : ValueError(message), reason_(reason) {}
  ~JsonError() override;
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// Storage failures: never turned into codes, they surface as themselves.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  ~SqliteError() override;
  int sqlite_code() const noexcept { return code_; }
  bool busy() const noexcept;  // SQLITE_BUSY or SQLITE_LOCKED family

 private:
  int code_;
};

class FileError : public std::runtime_error {
 public:
  FileError(int err, const std::string& what) : std::runtime_error(what), errno_(err) {}
  ~FileError() override;
  int error_number() const noexcept { return errno_; }

 private:
  int errno_;
};

}  // namespace core
