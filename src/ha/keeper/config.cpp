/*
 * Turns a keeper's raw settings into ones it can run with, or into a single error.
 * preprocessParams wraps Preprocess, which fills in defaults, checks the advertised address,
 * checks the authentication settings, loads password files, trims passwords and compares the two
 * users. The order matters, because later steps rely on what earlier ones ruled out or filled in.
 * Problems that still allow a start go to the log as warnings and do not stop the sequence.
 */
#include "ha/keeper/config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "ha/common/slot_name.h"

namespace quillmar::ha::keeper {
namespace {

// inet_pton returns 1 only when the whole string is an address of the given family, so "localhost"
// fails both calls. The parsed addresses are thrown away.
bool IsIPLiteral(const std::string& s) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(in6) || (IN6_IS_ADDR_V4MAPPED(in6) && in6->s6_addr[12] == 127);
  }
  return false;
}

// Resolves host the way the other members will see it: the first IPv4 address when there is
// one, else the first address. Returns whether that address is a loopback one.
Result<bool> ResolvesToLoopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; other codes have their own text from
    // gai_strerror.
    return Fail(Errorf("lookup {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  // Stays on the first entry unless the loop finds an IPv4 one.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // Has to be computed before the list is freed, since pick points into it.
  const bool loopback = pick != nullptr && IsLoopback(pick->ai_addr);
  ::freeaddrinfo(res);
  return loopback;
}

// The match is exact and case-sensitive; an empty method is refused too.
bool IsAuthMethod(const std::string& m) { return m == "trust" || m == "md5" || m == "scram-sha-256"; }

// Strips every trailing carriage return and line feed; true when something was removed.
bool TrimLineEnds(std::string& s) {
  const size_t before = s.size();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s.size() != before;
}

// Works on cfg in place, so after a failure the defaults and passwords set up to that point remain
// in it.
Status Preprocess(Config& cfg, logger::Logger& log) {
  if (cfg.PgListenAddress.empty()) return Fail("PgListenAddress not specified");
  // Filled in before the address checks, so a loopback listen address is also reported when no
  // advertised address is given.
  if (cfg.PgAdvertiseAddress.empty()) cfg.PgAdvertiseAddress = cfg.PgListenAddress;
  if (cfg.PgAdvertisePort.empty()) cfg.PgAdvertisePort = cfg.PgPort;

  const std::string& advertise = cfg.PgAdvertiseAddress;
  if (!IsIPLiteral(advertise)) {
    log.Warnf(
        "{} is not an ip address but a hostname. This will be advertized to the other components and may "
        "have undefined behaviors if resolved differently by other hosts",
        Quoted(advertise));
  }
  // A failed lookup is only a warning, and the remaining checks still run.
  if (auto loopback = ResolvesToLoopback(advertise); !loopback) {
    log.Warnf("cannot resolve provided {}: {}", Quoted(advertise), loopback.error());
  } else if (*loopback) {
    log.Warnf(
        "provided {} is a loopback ip. This will be advertized to the other components and communication "
        "will fail if they are on different hosts",
        Quoted(advertise));
  }

  if (!IsAuthMethod(cfg.PgReplAuthMethod))
    return Fail("PgReplAuthMethod must be one of: scram-sha-256, md5, trust");
  if (cfg.PgReplUsername.empty()) return Fail("PgReplUsername is required");
  if (cfg.PgReplAuthMethod == "trust") {
    log.Warn("not utilizing a password for replication between hosts is extremely dangerous");
    if (!cfg.PgReplPassword.empty() || !cfg.PgReplPasswordFile.empty()) {
      return Fail(
          "can not utilize PgReplAuthMethod trust together with PgReplPassword or PgReplPasswordfile");
    }
  }
  // Runs before the superuser method itself is validated. An unknown method such as "md4" passes
  // this block and is refused further down, after the replication credentials have been checked.
  if (cfg.PgSUAuthMethod == "trust") {
    log.Warn("not utilizing a password for superuser is extremely dangerous");
    if (!cfg.PgSUPassword.empty() || !cfg.PgSUPasswordFile.empty()) {
      return Fail("can not utilize PgSuAuthMethod trust together with PgSuPassword or PgSuPasswordFile");
    }
  }
  if (cfg.PgReplAuthMethod != "trust") {
    // A certificate alone is enough, in which case the password stays empty through all later
    // steps.
    if (cfg.PgReplPassword.empty() && cfg.PgReplPasswordFile.empty() && cfg.PgReplSSLCert.empty()) {
      return Fail("one of PgReplPassword, PgReplPasswordfile or PgReplSSLCert is required");
    }
    if (!cfg.PgReplPassword.empty() && !cfg.PgReplPasswordFile.empty()) {
      return Fail("only one of PgReplPassword or PgReplPasswordfile must be provided");
    }
  }
  if (!IsAuthMethod(cfg.PgSUAuthMethod))
    return Fail("PgSuAuthMethod must be one of: scram-sha-256, md5, trust");
  if (cfg.PgSUAuthMethod != "trust") {
    if (cfg.PgSUPassword.empty() && cfg.PgSUPasswordFile.empty() && cfg.PgSUSSLCert.empty()) {
      return Fail("one of PgSuPassword, PgSuPasswordfile or PgSuSSLCert is required");
    }
    if (!cfg.PgSUPassword.empty() && !cfg.PgSUPasswordFile.empty()) {
      return Fail("only one of PgSuPassword or PgSuPasswordfile must be provided");
    }
  }

  // The checks above refuse a password given together with its file, so this assignment never
  // replaces an inline password. It has to precede the trimming, because files commonly end in a
  // line feed.
  if (!cfg.PgReplPasswordFile.empty()) {
    auto pw = ReadPasswordFromFile(cfg.PgReplPasswordFile, log);
    if (!pw) return Fail(Wrap("cannot read pg replication user password", pw.error()));
    cfg.PgReplPassword = std::move(*pw);
  }
  if (!cfg.PgSUPasswordFile.empty()) {
    auto pw = ReadPasswordFromFile(cfg.PgSUPasswordFile, log);
    if (!pw) return Fail(Wrap("cannot read pg superuser password", pw.error()));
    cfg.PgSUPassword = std::move(*pw);
  }
  // The empty check sits inside the branch on purpose: a password that was empty from the start,
  // as with a certificate, loses nothing and is accepted, while "\r\n" is trimmed to nothing and
  // refused.
  if (TrimLineEnds(cfg.PgSUPassword)) {
    log.Warn("superuser password contain trailing new line, removing");
    if (cfg.PgSUPassword.empty()) return Fail("superuser password is empty after removing trailing new line");
  }
  if (TrimLineEnds(cfg.PgReplPassword)) {
    log.Warn("replication user password contain trailing new line, removing");
    if (cfg.PgReplPassword.empty()) {
      return Fail("replication user password is empty after removing trailing new line");
    }
  }

  // Compared after loading and trimming, so an inline password and a file holding the same one
  // plus a line feed count as equal.
  if (cfg.PgSUUsername == cfg.PgReplUsername) {
    log.Warn("superuser name and replication user name are the same. Different users are suggested.");
    if (cfg.PgSUAuthMethod != cfg.PgReplAuthMethod) {
      return Fail("do not support different auth methods when utilizing superuser for replication.");
    }
    if (cfg.PgSUPassword != cfg.PgReplPassword && cfg.PgSUAuthMethod != "trust") {
      return Fail(
          "provided superuser name and replication user name are the same but provided passwords are "
          "different");
    }
  }

  // The UID must meet the rule for replication slot names. An empty one passes.
  if (!cfg.UID.empty() && !common::IsValidReplSlotName(cfg.UID)) {
    return Fail(
        Errorf("keeper uid {} not valid. It can contain only lower-case letters, numbers and the underscore "
               "character",
               Quoted(cfg.UID)));
  }
  return Ok();
}

}  // namespace

// Logging here, around the whole sequence, gives each refusal exactly one error entry whichever
// return produced it.
Status preprocessParams(Config& cfg, logger::Logger& log) {
  auto st = Preprocess(cfg, log);
  if (!st) log.Error(st.error().Message());
  return st;
}

Result<std::string> ReadPasswordFromFile(const std::string& path, logger::Logger& log) {
  struct stat st {};
  // lstat does not follow a link, so the mode examined below is the link's own. A missing file
  // already fails here, before any read.
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(
        Errorf("unable to read password from file {}: lstat {}: {}", path, path, std::strerror(errno)));
  }
  // Compared as a number with the file type included, as a mode is usually shown: a regular
  // file counts by its permission bits alone, anything else (a link, a directory) is too open.
  const unsigned mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : st.st_mode;
  if (mode > 0600) {
    log.Warnw(
        "password file permissions are too open. This file should only be readable to the user executing "
        "quillmard! Continuing...",
        "file", path, "mode", fmt::format("0{:o}", mode));
  }
  auto content = ReadFile(path);
  if (!content) return Fail(Errorf("unable to read password from file {}: {}", path, content.error()));
  return std::move(*content);
}

}  // namespace quillmar::ha::keeper
