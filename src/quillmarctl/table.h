// Plain-text tables for the tool's human output: columns padded to their widest cell, and, on
// a terminal, cells coloured by what they say.
#pragma once

#include <string>
#include <vector>

namespace quillmar::ctl {

enum class Colour { kNone, kGreen, kYellow, kRed, kBold };

class Table {
 public:
  explicit Table(std::vector<std::string> headers);
  void Add(std::vector<std::string> cells, std::vector<Colour> colours = {});
  // The table with a header line; colour escapes only when `colour` is set, and never inside
  // the padding, so that columns line up either way.
  std::string Render(bool colour) const;
  bool Empty() const { return rows_.empty(); }

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<Colour>> colours_;
};

// Text in the colour, when `on`.
std::string Paint(const std::string& text, Colour c, bool on);

}  // namespace quillmar::ctl
