// Mapping result rows onto destinations: records, maps, single values and lists of them.
//
// A record is mapped through the field descriptions its JSON form uses (json::ForEachField):
// a field's column is its `db` name, or the snake case of its JSON key ("FirstName" ->
// "first_name", "UserID" -> "user_id", "XMLData" -> "xml_data"); a `db` name of "-" skips the
// field. A record-valued field (or optional record, allocated when a column lands in it) maps
// its own fields under "<outer column>.<inner column>". Fields are visited breadth-first and
// when two fields map to the same column the shallower one wins. Every column of the result
// must map to a field. A map with text keys takes one entry per column; any other scannable
// type is a single value and needs exactly one column.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "pg/rows.h"

namespace quillmar::pg::rowscan {

// "FirstName" -> "first_name".
std::string SnakeCase(std::string_view name);

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {
  using value_type = V;
};
template <typename T>
struct IsPointer : std::false_type {};
template <typename T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {
  using type = T;
};
template <typename T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {
  using type = T;
};

template <typename F>
std::string ColumnOf(const F& f) {
  if (!f.db.empty()) return std::string(f.db);
  return SnakeCase(f.key);
}

// For a root record R: column name -> a function that yields the Dest of that column's field in
// a given root object (allocating optional nested records on the way).
template <typename R>
using Binder = std::function<Dest(R&)>;
template <typename R>
using Bindings = std::unordered_map<std::string, Binder<R>>;

// Adds the fields of record N, reached from the root by `get`, at nesting depth `depth`; only
// the fields of depth `target` are added, so that calling it for depth 0, 1, 2, ... visits the
// fields breadth-first.
template <typename R, json::Record N>
bool AddLevel(Bindings<R>& out, const std::string& prefix, std::function<N&(R&)> get, int depth, int target) {
  bool deeper = false;
  json::ForEachField<N>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (f.db == "-") return;
    const std::string column = prefix.empty() ? ColumnOf(f) : prefix + "." + ColumnOf(f);
    const auto member = f.member;
    if constexpr (json::Record<M>) {
      if (depth < target) {
        std::function<M&(R&)> inner = [get, member](R& r) -> M& { return get(r).*member; };
        deeper |= AddLevel<R, M>(out, column, inner, depth + 1, target);
      } else {
        deeper = true;
      }
    } else if constexpr (IsOptional<M>::value && json::Record<typename IsOptional<M>::type>) {
      using I = typename IsOptional<M>::type;
      if (depth < target) {
        std::function<I&(R&)> inner = [get, member](R& r) -> I& {
          auto& opt = get(r).*member;
          if (!opt) opt.emplace();
          return *opt;
        };
        deeper |= AddLevel<R, I>(out, column, inner, depth + 1, target);
      } else {
        deeper = true;
      }
    } else if constexpr (Scannable<M>) {
      if (depth == target && !out.contains(column)) {
        out.emplace(column, [get, member](R& r) { return Dest(&(get(r).*member)); });
      }
    }
    // Other members (lists of records, ...) have no column.
  });
  return deeper;
}

template <json::Record R>
const Bindings<R>& BindingsOf() {
  static const Bindings<R> bindings = [] {
    Bindings<R> b;
    std::function<R&(R&)> self = [](R& r) -> R& { return r; };
    for (int target = 0; target < 16; ++target) {
      if (!AddLevel<R, R>(b, "", self, 0, target)) break;
    }
    return b;
  }();
  return bindings;
}

}  // namespace detail

// Maps rows of one result onto destinations of type T; the columns are checked on the first row.
template <typename T>
class RowScanner {
 public:
  explicit RowScanner(Rows& rows) : rows_(rows) {}

  Status Scan(T& dst) {
    if (!started_) {
      if (auto st = Start(); !st) return Fail(Wrap("starting", st.error()));
      started_ = true;
    }
    if (auto st = DoScan(dst); !st) return Fail(Wrap("doing scan", st.error()));
    return Ok();
  }

 private:
  Status Start() {
    auto cols = rows_.Columns();
    if (!cols) return Fail(Wrap("rowscan: get rows columns", cols.error()));
    columns_ = std::move(*cols);
    std::set<std::string> seen;
    for (const auto& c : columns_) {
      if (!seen.insert(c).second) {
        return Fail(Wrap("duplicate columns", Errorf("rowscan: rows contain a duplicate column '{}'", c)));
      }
    }
    if constexpr (json::Record<T>) {
      const auto& b = detail::BindingsOf<T>();
      for (const auto& c : columns_) {
        auto it = b.find(c);
        if (it == b.end()) {
          return Fail(Errorf("rowscan: column: '{}': no corresponding field found, or it's unexported in {}", c,
                             TypeName<T>()));
        }
        binders_.push_back(&it->second);
      }
    } else if constexpr (detail::IsStringMap<T>::value) {
      static_assert(Scannable<typename detail::IsStringMap<T>::value_type>, "map values must be scannable");
    } else {
      static_assert(Scannable<T>, "destination must be a record, a map with text keys or a scannable type");
      if (columns_.size() != 1) {
        return Fail(Errorf("rowscan: to scan into a primitive type, columns number must be exactly 1, got: {}",
                           columns_.size()));
      }
    }
    return Ok();
  }

  Status DoScan(T& dst) {
    if constexpr (json::Record<T>) {
      std::vector<Dest> dests;
      dests.reserve(binders_.size());
      for (const auto* b : binders_) dests.push_back((*b)(dst));
      if (auto st = rows_.ScanDests(dests); !st) return Fail(Wrap("rowscan: scan row into struct fields", st.error()));
    } else if constexpr (detail::IsStringMap<T>::value) {
      using V = typename detail::IsStringMap<T>::value_type;
      std::vector<V> values(columns_.size());
      std::vector<Dest> dests;
      dests.reserve(values.size());
      for (auto& v : values) dests.emplace_back(&v);
      if (auto st = rows_.ScanDests(dests); !st) return Fail(Wrap("rowscan: scan rows into map", st.error()));
      for (size_t i = 0; i < columns_.size(); ++i) dst.insert_or_assign(columns_[i], std::move(values[i]));
    } else {
      const Dest d(&dst);
      if (auto st = rows_.ScanDests(std::span<const Dest>(&d, 1)); !st) {
        return Fail(Wrap("rowscan: scan row value into a primitive type", st.error()));
      }
    }
    return Ok();
  }

  Rows& rows_;
  bool started_ = false;
  std::vector<std::string> columns_;
  std::vector<const detail::Binder<T>*> binders_;
};

namespace detail {
// Runs fn on every row, then reports the result set's own error.
template <typename Fn>
Status ProcessRows(Rows& rows, Fn&& fn) {
  while (rows.Next()) {
    if (auto st = fn(); !st) return Fail(Wrap("scanFn", st.error()));
  }
  if (auto st = rows.Err(); !st) return Fail(Wrap("rows final error", st.error()));
  return Ok();
}
}  // namespace detail

// Maps every row into a new element of *dst (emptied first). Elements are records, maps or
// single values, or unique_ptr/shared_ptr to records (a new record per row).
template <typename E>
Status ScanAll(Rows& rows, std::vector<E>* dst) {
  if (dst == nullptr) return Fail("rowscan: destination must be a non nil pointer");
  dst->clear();
  Status st;
  if constexpr (detail::IsPointer<E>::value) {
    using T = typename detail::IsPointer<E>::type;
    RowScanner<T> scanner(rows);
    st = detail::ProcessRows(rows, [&]() -> Status {
      auto elem = std::make_unique<T>();
      if (auto s = scanner.Scan(*elem); !s) return Fail(Wrap("scanning", s.error()));
      dst->push_back(E(std::move(elem)));
      return Ok();
    });
  } else {
    RowScanner<E> scanner(rows);
    st = detail::ProcessRows(rows, [&]() -> Status {
      E elem{};
      if (auto s = scanner.Scan(elem); !s) return Fail(Wrap("scanning", s.error()));
      dst->push_back(std::move(elem));
      return Ok();
    });
  }
  if (!st) return Fail(Wrap("scanning", st.error()));
  return Ok();
}

extern const Error ErrNoRowFound;  // "rowscan: no row was found"

// Maps exactly one row into *dst: no row gives ErrNoRowFound, more than one
// "expected 1 row, got: <n>" once all of them have been mapped.
template <typename T>
Status ScanOne(Rows& rows, T* dst) {
  if (dst == nullptr) return Fail("rowscan: destination must be a non nil pointer");
  RowScanner<T> scanner(rows);
  size_t n = 0;
  auto st = detail::ProcessRows(rows, [&]() -> Status {
    if (auto s = scanner.Scan(*dst); !s) return Fail(Wrap("scanning", s.error()));
    ++n;
    return Ok();
  });
  if (!st) return st;
  if (n == 0) return Fail(ErrNoRowFound);
  if (n > 1) return Fail(Errorf("expected 1 row, got: {}", n));
  return Ok();
}

}  // namespace quillmar::pg::rowscan
