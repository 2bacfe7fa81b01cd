// Text helpers for SQL and connection strings: rendering a connection string from parameters,
// quoting identifiers and literals, and PostgreSQL's boolean words.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::pg {

// Renders the connection parameters "dbname", "host", "port", "user", "password",
// "application_name", "sslcert", "sslrootcert", "sslkey" and "sslmode" that have a value as
// name=value pairs, sorted and joined with one space; every other entry is left out. In a value
// a single quote is written \' and a backslash \\; a value holding white space is put between
// single quotes so that it can never run into another parameter. A port made of digits (and
// commas, for several hosts) is written as it stands.
std::string ConnString(const std::map<std::string, std::string>& params);

// A quoted identifier: unchanged when made only of a-z, 0-9 and "_", else between double
// quotes with inner double quotes doubled.
std::string QI(std::string_view identifier);
// An identifier always between double quotes, inner double quotes doubled: for names that come
// from outside (role names), where a reserved word or a leading digit must stay a name.
std::string QuoteIdent(std::string_view identifier);

// A quoted literal: between single quotes with inner single quotes doubled. A text holding a
// backslash is written in the escape-string form E'...' with backslashes doubled, so that it
// means the same text whatever the server's standard_conforming_strings says.
std::string QL(std::string_view literal);

// One of PostgreSQL's boolean words, as "SHOW" and pg_settings give them.
struct PostgresBool {
  std::string Value;

  // "yes", "true", "1", "on" are true; "no", "false", "0", "off" are false (any letter case);
  // any other word is an error.
  Result<bool> ToBool() const;
};

}  // namespace quillmar::pg
