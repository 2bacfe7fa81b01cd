/*
 * Defines the store's shared error values and builds key texts. Both KeyJoin overloads go through
 * JoinAndClean, which joins the non-empty elements first and cleans the result as a whole, so ".."
 * in one element can remove part of an earlier one. The meta-lock keys are formatted directly and
 * get no such cleaning.
 */
#include "store/store.h"

#include <fmt/format.h>

#include <vector>

namespace quillmar::store {

const Error ErrKeyModified = Error::New("unable to complete atomic operation, key modified");
const Error ErrLockAlreadyAcquired = Error::New("lock already acquired");
const Error ErrGetMetaLockInfo = Error::New("get meta lock info");
const Error ErrClusterUnavailable = Error::New("etcd cluster unavailable");

std::string MetaLockName(std::string_view cluster) {
  return fmt::format("quillmar/{}/data/metalock", cluster);
}

std::string MetaLockInfoKey(std::string_view cluster) {
  return fmt::format("quillmar/{}/data/metalock_info", cluster);
}

namespace {

// Lexical cleaning of a slash-separated path, as path.Clean does it.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    // For the last element j is p.size(), so i passes the end and the loop stops.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // In "a/b/../c" the ".." pops "b" and leaves "a/c". A ".." that was kept is not popped, so
      // "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."; a rooted one drops them
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", becomes "."; a rooted one still holds its
  // "/".
  if (out.empty()) return ".";
  return out;
}

template <typename Range>
std::string JoinAndClean(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (std::string_view(e).empty()) continue;
    if (any) joined.push_back('/');
    joined.append(std::string_view(e));
    any = true;
  }
  // Returned before cleaning, which would turn an empty text into ".".
  if (!any) return "";
  std::string out = CleanPath(joined);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::string KeyJoin(std::initializer_list<std::string_view> elems) { return JoinAndClean(elems); }

std::string KeyJoin(const std::vector<std::string>& elems) { return JoinAndClean(elems); }

}  // namespace quillmar::store
