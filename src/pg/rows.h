// Result rows of a statement.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "pg/value.h"

namespace quillmar::pg {

// "no rows in result set": QueryRow's Scan when the statement returned no row.
extern const Error ErrNoRows;

// One row of QueryRow: Scan reads the first row of the result, or reports the statement's
// error, or ErrNoRows.
class Row {
 public:
  virtual ~Row() = default;
  virtual Status ScanDests(std::span<const Dest> dests) = 0;

  template <Scannable... T>
  Status Scan(T*... dst) {
    const std::array<Dest, sizeof...(T)> dests{Dest(dst)...};
    return ScanDests(dests);
  }
};
using RowPtr = std::unique_ptr<Row>;

// The rows of Query. Next moves to the next row (the first one on the first call); Scan and
// Values read the current row. Close releases the result once; later calls do nothing.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual Status Close() = 0;
  virtual Result<std::vector<std::string>> Columns() = 0;
  virtual Status Err() = 0;
  virtual bool Next() = 0;
  virtual Status ScanDests(std::span<const Dest> dests) = 0;
  // The current row's values in text form; nullopt for NULL.
  virtual Result<std::vector<std::optional<std::string>>> Values() = 0;

  template <Scannable... T>
  Status Scan(T*... dst) {
    const std::array<Dest, sizeof...(T)> dests{Dest(dst)...};
    return ScanDests(dests);
  }
};
using RowsPtr = std::unique_ptr<Rows>;

}  // namespace quillmar::pg
