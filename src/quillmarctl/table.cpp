/*
 * Collects rows of text and lays them out as aligned columns, optionally coloured with terminal
 * escapes. Add brings every row to the header's width, and Render relies on that when it indexes
 * cells and colours by column.
 */
#include "quillmarctl/table.h"

#include <algorithm>

namespace quillmar::ctl {

std::string Paint(const std::string& text, Colour c, bool on) {
  if (!on || c == Colour::kNone) return text;
  // Select Graphic Rendition codes; kBold is what falls through to "1".
  const char* code = c == Colour::kGreen    ? "32"
                     : c == Colour::kYellow ? "33"
                     : c == Colour::kRed    ? "31"
                                            : "1";
  return std::string("\033[") + code + "m" + text + "\033[0m";
}

Table::Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void Table::Add(std::vector<std::string> cells, std::vector<Colour> colours) {
  // Short rows are filled with empty cells and surplus cells are dropped.
  cells.resize(headers_.size());
  colours.resize(headers_.size(), Colour::kNone);
  rows_.push_back(std::move(cells));
  colours_.push_back(std::move(colours));
}

std::string Table::Render(bool colour) const {
  std::vector<size_t> width(headers_.size());
  for (size_t c = 0; c < headers_.size(); ++c) {
    width[c] = headers_[c].size();
    for (const auto& row : rows_) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& cells, const std::vector<Colour>* colours) {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
      const bool last = c + 1 == cells.size();
      text += Paint(cells[c], colours ? (*colours)[c] : Colour::kNone, colour);
      // The padding is computed from the bare cell, because escapes take up bytes but no columns.
      // Under a widest cell of 6, "ROLE" gets 6 - 4 + 2 = 4 spaces.
      if (!last) text += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  };
  line(headers_, nullptr);
  for (size_t r = 0; r < rows_.size(); ++r) line(rows_[r], &colours_[r]);
  return out;
}

}  // namespace quillmar::ctl
