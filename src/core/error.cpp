/*
 * Builds errors as shared immutable nodes linked by cause, and escapes text for messages. The
 * address of a node is its identity, so copies match while equal texts do not.
 */
#include "core/error.h"

#include "core/channel.h"

namespace quillmar {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.Message().size());
  // The text is rendered before cause is moved into the new node below; the reserved 2 is for ":
  // ".
  message.append(context).append(": ").append(cause.Message());
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{std::move(message), std::make_shared<const Error>(std::move(cause))}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

const Error ErrNotFound = Error::New("not found");
const Error ErrChannelClosed = Error::New("channel closed");

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, count
        // as below 0x20 and be escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quillmar
