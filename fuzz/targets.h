// The fuzz targets: one function per surface that reads input a hostile or broken peer can
// write (documents in the store, HTTP requests, tokens, the environment file, the options
// template). libFuzzer's mains (fuzz_main.cpp) and the regression test
// (tests/fuzz/fuzz_regressions_test.cpp) call the same functions.
//
// Each function must never crash, hang or leak, whatever the bytes. It returns 0 when the input
// was taken (decoded, parsed, served) and 1 when it was refused with an error; a check that a
// contract holds (a document written and read back is the same document) aborts the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmar::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

// Stored documents, each read the way its reader reads it, then written and read back.
int FuzzLadle(const uint8_t* data, size_t size);            // the ladle (layout data)
int FuzzClusterDocument(const uint8_t* data, size_t size);  // the cluster document and its rules
int FuzzHaSpec(const uint8_t* data, size_t size);           // a replication group's HaSpec
int FuzzRepGroups(const uint8_t* data, size_t size);        // the replication-group table
int FuzzHaClusterData(const uint8_t* data, size_t size);    // a replication group's cluster data
int FuzzHaClusterSpec(const uint8_t* data, size_t size);    // the sentinel's cluster spec
int FuzzKeeperInfo(const uint8_t* data, size_t size);
int FuzzSentinelInfo(const uint8_t* data, size_t size);
int FuzzProxyInfo(const uint8_t* data, size_t size);
int FuzzQuillmardInfo(const uint8_t* data, size_t size);  // the daemon's heartbeat
int FuzzMetaLockInfo(const uint8_t* data, size_t size);
int FuzzLocalState(const uint8_t* data, size_t size);   // the keeper's state files
int FuzzStoreValues(const uint8_t* data, size_t size);  // spec parameters, table lists, FDW options
// The HTTP request path: bytes as a client sends them, parsed and served by the daemon's routes.
int FuzzHttpRequest(const uint8_t* data, size_t size);
// An RPC command request body, decoded and executed as the watch loop does.
int FuzzRpcRequest(const uint8_t* data, size_t size);
// Bearer tokens, Base64 and the key files.
int FuzzToken(const uint8_t* data, size_t size);
// The environment file, applied to the daemon's flags, and the timers derived from them.
int FuzzEnvFile(const uint8_t* data, size_t size);
// The options template, loaded and applied to a cluster document.
int FuzzOptionsTemplate(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;  // the directory name under fuzz/corpus and fuzz/regressions
  TargetFn fn;
};
// Every target, by name.
const std::vector<Target>& Targets();

}  // namespace quillmar::fuzz
