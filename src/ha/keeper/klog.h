// klog: the keeper's logger. It passes every entry to the logger it wraps and also mirrors each
// error into the store, so that the last error of every keeper can be read remotely:
//
//   key:   <StoreRemoteLogs>/<host name>/<replication group>/<keeper UID>/error
//          (".../fatal" for FErrorw; empty elements and duplicate "/" drop out)
//   value: Error's values joined as the plain form joins them, Errorf's formatted text, or for
//          Errorw "<message>: <merged fields>" (MirrorText below)
//
// The mirror never holds up the caller: the entry is handed to a writer task that puts it with
// a 3 s deadline and ignores the result. Only the last text per key matters to a reader, so a
// text still waiting when a newer one for the same key arrives is replaced by it. The writer
// task starts with the first error and ends when the last klog sharing it is destroyed (a write
// under way is cancelled, waiting texts are dropped). A store that logs errors through this
// same logger while it writes does not loop: what is logged on the writer task is not mirrored.
//
// Fatal entries are passed on unmirrored: they end the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ha/store/store.h"
#include "logger/logger.h"

namespace quillmar::ha::keeper {

// The merged text of key-value fields: a field named "error" contributes its value, any other
// "<key>: <value>, "; contributions after the first are preceded by ", ". Text values are shown
// without quotes, others in their JSON form. So ("error", e, "db", "d1", "n", 3) gives
// "<e>, db: d1, , n: 3, ".
std::string MergeFields(const logger::Fields& fields);
// What is mirrored for one entry: the message alone when it has no fields, else
// "<message>: <MergeFields>".
std::string MirrorText(std::string_view message, const logger::Fields& fields);

class klog final : public logger::Logger, public std::enable_shared_from_this<klog> {
 public:
  struct Target {
    std::shared_ptr<ha::store::Store> store;
    std::string remote_logs;   // StoreRemoteLogs
    std::string hostname;      // empty when the host name cannot be read
    std::string cluster_name;  // the replication group
  };

  static std::shared_ptr<klog> New(logger::LoggerPtr inner, Target target);

  // The keeper's UID, once it is known (it never changes afterwards); until then keys have no
  // UID element. Shared by every logger made from this one with With.
  void SetUID(std::string uid);
  // The key an entry goes to: last is "error" or "fatal".
  std::string Key(std::string_view last) const;

  // An error-level entry mirrored under ".../fatal": for failures that would end a process
  // but must only end the keeper. Logged through the wrapped logger's error level.
  template <typename... KV>
  void FErrorw(logger::Located<std::string_view> msg, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "key-value logging takes pairs");
    logger::Fields fields;
    logger::detail::CollectFields(fields, kv...);
    Mirror("fatal", MirrorText(msg.value, fields));
    if (inner_->Enabled(logger::Level::kError))
      inner_->Write(logger::Level::kError, msg.value, fields, msg.loc);
  }

  // ---- Logger ----
  // Errors are always enabled: they are mirrored whatever the wrapped logger's level.
  bool Enabled(logger::Level level) const override;
  void Write(logger::Level level, std::string_view message, const logger::Fields& fields,
             const std::source_location& loc) override;
  [[noreturn]] void WriteFatal(std::string_view message, const logger::Fields& fields,
                               const std::source_location& loc) override;
  std::string GetLevel() const override { return inner_->GetLevel(); }
  void SetLevel(std::string_view name) override { inner_->SetLevel(name); }
  std::shared_ptr<logger::Logger> WithFields(logger::Fields fields) override;
  void StackTrace(std::string_view level,
                  std::source_location loc = std::source_location::current()) override {
    inner_->StackTrace(level, loc);
  }

  class Writer;  // the shared writer task (klog.cpp)
  klog(logger::LoggerPtr inner, std::shared_ptr<Writer> writer)
      : inner_(std::move(inner)), writer_(std::move(writer)) {}

 private:
  void Mirror(std::string_view last, std::string text);

  const logger::LoggerPtr inner_;
  const std::shared_ptr<Writer> writer_;
};

}  // namespace quillmar::ha::keeper
