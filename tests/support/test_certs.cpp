/*
 * Builds a throwaway certificate authority and signs key pairs with it by running the openssl
 * command. Create makes the self-signed CA and an extension file with one section per usage; Issue
 * then reads both from the same directory, so they must stay in place while the TestCA is used.
 * Each step stops at the first failure and returns its error.
 */
#include "support/test_certs.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "core/process.h"

namespace quillmar::testing {
namespace {

// Runs one openssl subcommand with a 30 second limit. Once "openssl" is inserted in front, args[1]
// is the subcommand, which the error names along with the command's output.
Status OpenSsl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(30));
  auto r = RunProcess(ctx, ProcessOptions{.argv = args, .search_path = true});
  cancel();
  if (!r) return Fail(r.error());
  if (r->status != 0) return Fail(Errorf("openssl {} failed ({}): {}", args[1], r->status, r->output));
  return Ok();
}

// A new EC P-256 key, unencrypted, and the rest of an "openssl req" command line.
std::vector<std::string> Req(std::vector<std::string> rest) {
  // Without a passphrase on the key, openssl has no need to prompt for one. The caller's arguments
  // decide whether the result is a certificate (-x509) or a signing request.
  std::vector<std::string> args = {"req",   "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace

Result<TestCA> TestCA::Create(const std::string& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", dir, ec.message()));
  TestCA ca;
  ca.dir_ = dir;
  ca.cert_file_ = dir + "/ca.crt";
  ca.key_file_ = dir + "/ca.key";
  QM_TRY(OpenSsl(
      Req({"-x509", "-days", "2", "-subj", "/CN=" + name, "-keyout", ca.key_file_, "-out", ca.cert_file_})));
  // Issue picks one of these sections by name, so the names here and there must match.
  QM_TRY(WriteFileAtomic(dir + "/ext.cnf",
                         "[server]\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                         "[client]\nextendedKeyUsage=clientAuth\n"
                         "[both]\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n",
                         0644));
  return ca;
}

Result<KeyPair> TestCA::Issue(const std::string& name, const CertOptions& options) const {
  const char* section = options.usage == CertUsage::kServer   ? "server"
                        : options.usage == CertUsage::kClient ? "client"
                                                              : "both";
  std::string cn = options.common_name;
  // A client pair issued as "alice" gets CN=alice; a pair that can act as a server gets
  // CN=127.0.0.1.
  if (cn.empty()) cn = options.usage == CertUsage::kClient ? name : "127.0.0.1";
  KeyPair pair{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  const std::string csr = dir_ + "/" + name + ".csr";
  // Writes the key and the request that the next command signs. Issuing the same name again
  // overwrites the earlier pair.
  QM_TRY(OpenSsl(Req({"-subj", "/CN=" + cn, "-keyout", pair.key_file, "-out", csr})));
  // A negative validity ends the certificate a day before it was made.
  QM_TRY(OpenSsl({"x509", "-req", "-in", csr, "-CA", cert_file_, "-CAkey", key_file_, "-CAcreateserial",
                  "-days", options.expired ? "-1" : "2", "-extfile", dir_ + "/ext.cnf", "-extensions",
                  section, "-out", pair.cert_file}));
  // Sets the mode explicitly, so it does not depend on openssl or the umask.
  if (::chmod(pair.key_file.c_str(), 0600) != 0) return Fail(Errorf("chmod {}", pair.key_file));
  return pair;
}

}  // namespace quillmar::testing
