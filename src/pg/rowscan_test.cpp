// The row mapper on hand-made rows; the same paths against a real server are in client_test.
#include "pg/rowscan.h"

#include <gtest/gtest.h>

namespace quillmar::pg {
namespace {

// Rows over fixed text values.
class FakeRows final : public Rows {
 public:
  // Each row needs as many cells as there are columns: ScanDests compares the destinations with
  // cols_ only and then indexes the row by the same count.
  FakeRows(std::vector<std::string> cols, std::vector<std::vector<std::optional<std::string>>> rows)
      : cols_(std::move(cols)), rows_(std::move(rows)) {}
  Status Close() override { return Ok(); }
  Result<std::vector<std::string>> Columns() override { return cols_; }
  Status Err() override { return Ok(); }
  // cur_ starts at -1, so the first call moves to row 0, as Rows requires. With no rows, 0 < 0 is
  // false at once.
  bool Next() override { return ++cur_ < static_cast<int>(rows_.size()); }
  // Valid only after Next has returned true, since cur_ is used as an index without a check.
  Status ScanDests(std::span<const Dest> dests) override {
    if (dests.size() != cols_.size()) return Fail("dest count");
    for (size_t i = 0; i < dests.size(); ++i) {
      const auto& v = rows_[cur_][i];
      // The cell views the text held in rows_ instead of copying it; a NULL passes an empty view
      // along with the null flag set.
      QM_TRY(dests[i].Assign(Cell{cols_[i], 0, !v, v ? std::string_view(*v) : std::string_view()}));
    }
    return Ok();
  }
  Result<std::vector<std::optional<std::string>>> Values() override { return rows_[cur_]; }

 private:
  std::vector<std::string> cols_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  int cur_ = -1;
};

struct Address {
  std::string City;
  // Optional so that a NULL column can be stored; a plain number such as UserID in Person rejects
  // NULL.
  std::optional<int32_t> Zip;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("City", &Address::City), json::F("Zip", &Address::Zip)};
  }
};

// Its fields cover the mapping rules: derived names, a given column name, a skipped field, a
// nested record, an optional nested record and a list.
struct Person {
  std::string FirstName;
  int64_t UserID = 0;
  std::string XMLData;
  bool Active = false;
  std::string Renamed;
  std::string Skipped;
  Address Home;
  std::optional<Address> Work;
  std::string City;  // shallower than home.city and work.city: wins "city"
  std::vector<std::string> Tags;
  static constexpr auto JsonFields() {
    using json::F;
    // The last argument of F is the column name: "nick" replaces the derived "renamed", and "-"
    // leaves Skipped without a column.
    return std::tuple{F("FirstName", &Person::FirstName), F("UserID", &Person::UserID), F("XMLData", &Person::XMLData),
                      F("Active", &Person::Active),       F("Renamed", &Person::Renamed, 0, "nick"),
                      F("Skipped", &Person::Skipped, 0, "-"),  F("Home", &Person::Home),
                      F("Work", &Person::Work),           F("City", &Person::City),
                      F("Tags", &Person::Tags)};
  }
};

// A run of capitals stays one word until a capital followed by a small letter starts the next, as
// in XMLData. A capital after a digit also starts a word, while the digit itself stays with the
// letters before it.
TEST(RowScan, SnakeCase) {
  EXPECT_EQ(rowscan::SnakeCase("FirstName"), "first_name");
  EXPECT_EQ(rowscan::SnakeCase("UserID"), "user_id");
  EXPECT_EQ(rowscan::SnakeCase("XMLData"), "xml_data");
  EXPECT_EQ(rowscan::SnakeCase("ID"), "id");
  EXPECT_EQ(rowscan::SnakeCase("Pg2Port"), "pg2_port");
  EXPECT_EQ(rowscan::SnakeCase("name"), "name");
}

TEST(RowScan, RecordsWithNestedRecords) {
  FakeRows rows({"first_name", "user_id", "xml_data", "active", "nick", "home.city", "home.zip", "work.city", "city",
                 "tags"},
                {{"Ann", "7", "<x/>", "t", "annie", "Oslo", std::nullopt, "Bergen", "Top", "{a,\"b c\",NULL}"}});
  std::vector<Person> out;
  auto st = rowscan::ScanAll(rows, &out);
  ASSERT_FALSE(st);  // NULL in a list of strings
  EXPECT_NE(st.error().Message().find("cannot scan NULL into string"), std::string::npos) << st.error().Message();

  // The xml_data and active columns are left out here: the result may cover just some of the
  // fields, and the others keep their defaults.
  FakeRows ok({"first_name", "user_id", "nick", "home.city", "home.zip", "work.city", "city", "tags"},
              {{"Ann", "7", "annie", "Oslo", "0150", "Bergen", "Top", "{a,\"b c\"}"},
               {"Bob", "8", "bobby", "Rome", std::nullopt, "Pisa", "", "{}"}});
  // The same vector is passed again; ScanAll empties it first, so the size below counts this
  // result alone.
  ASSERT_TRUE(rowscan::ScanAll(ok, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].FirstName, "Ann");
  EXPECT_EQ(out[0].UserID, 7);
  EXPECT_EQ(out[0].Renamed, "annie");
  EXPECT_EQ(out[0].Home.City, "Oslo");
  // "0150" is read as decimal; the leading zero doesn't make it octal.
  EXPECT_EQ(out[0].Home.Zip, 150);
  // Work starts out empty and is created by the binder of work.city, the one column that lands in
  // it.
  ASSERT_TRUE(out[0].Work.has_value());
  EXPECT_EQ(out[0].Work->City, "Bergen");
  EXPECT_EQ(out[0].City, "Top");
  EXPECT_EQ(out[0].Tags, (std::vector<std::string>{"a", "b c"}));
  EXPECT_FALSE(out[1].Home.Zip.has_value());
  EXPECT_TRUE(out[1].Tags.empty());
}

// The cases with bad column names fail in the scanner's Start, before a value is read; the others
// fail while a cell is assigned. "long" in the messages is the type behind int64_t on 64-bit
// Linux.
TEST(RowScan, Errors) {
  struct Case {
    std::vector<std::string> cols;
    std::vector<std::optional<std::string>> row;
    const char* want;
  } cases[] = {
      {{"first_name", "first_name"}, {"a", "b"}, "duplicate columns: rowscan: rows contain a duplicate column 'first_name'"},
      {{"first_name", "skipped"}, {"a", "b"},
       "rowscan: column: 'skipped': no corresponding field found, or it's unexported in quillmar::pg::(anonymous namespace)::Person"},
      {{"user_id"}, {"seven"}, "cannot scan \"seven\" into long"},
      {{"user_id"}, {std::nullopt}, "cannot scan NULL into long"},
      {{"active"}, {"maybe"}, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    FakeRows rows(c.cols, {c.row});
    Person p;
    auto st = rowscan::ScanOne(rows, &p);
    ASSERT_FALSE(st) << c.want;
    // Searches for a substring because each layer, from RowScanner up to ProcessRows, puts its own
    // prefix before the cause.
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
  // A typed variable is needed: T can't be deduced from a bare nullptr.
  Person* none = nullptr;
  FakeRows rows({"first_name"}, {{"a"}});
  EXPECT_EQ(rowscan::ScanOne(rows, none).error().Message(), "rowscan: destination must be a non nil pointer");
}

TEST(RowScan, OneRow) {
  // Without a row the scanner never starts, so the columns go unchecked and the missing row is the
  // only error.
  FakeRows none({"x"}, {});
  int64_t v = 0;
  EXPECT_TRUE(rowscan::ScanOne(none, &v).error().Is(rowscan::ErrNoRowFound));
  FakeRows two({"x"}, {{"1"}, {"2"}});
  auto st = rowscan::ScanOne(two, &v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "expected 1 row, got: 2");
  EXPECT_EQ(v, 2);  // every row was mapped
  // One row but two columns: the count is checked on the first row, before anything is written to
  // v.
  FakeRows wide({"x", "y"}, {{"1", "2"}});
  st = rowscan::ScanOne(wide, &v);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rowscan: to scan into a primitive type, columns number must be exactly 1, got: 2"),
            std::string::npos);
}

TEST(RowScan, MapsAndPointers) {
  FakeRows rows({"a", "b"}, {{"1", std::nullopt}});
  // The values are optional because column b is NULL. ScanOne doesn't empty the map: it sets one
  // entry per column, and "old" stays beside them.
  std::map<std::string, std::optional<std::string>> m{{"old", "x"}};
  ASSERT_TRUE(rowscan::ScanOne(rows, &m));
  EXPECT_EQ(m.at("a"), "1");
  EXPECT_FALSE(m.at("b").has_value());

  FakeRows people({"first_name"}, {{"a"}, {"b"}});
  std::vector<std::unique_ptr<Person>> ptrs;
  ASSERT_TRUE(rowscan::ScanAll(people, &ptrs));
  ASSERT_EQ(ptrs.size(), 2u);
  // Each row gets a record of its own; with a shared one, the element count alone would still be
  // right.
  EXPECT_EQ(ptrs[1]->FirstName, "b");
}

}  // namespace
}  // namespace quillmar::pg
