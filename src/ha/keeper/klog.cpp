/*
 * Copies error entries into a store from a background thread while passing entries on to the
 * wrapped logger. An error's message and fields are flattened to one text, which Post files under
 * its key in a pending map. Run takes the whole map at a time and writes it out with the mutex
 * released, so logging callers don't wait for the store. Loggers derived through WithFields share
 * one Writer, and with it the UID, the pending texts and the thread.
 */
#include "ha/keeper/klog.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "store/store.h"

namespace quillmar::ha::keeper {
namespace {

// Set on the writer task while it writes: errors logged there (by the store, say) are not
// mirrored again.
thread_local bool t_mirroring = false;

constexpr Duration kMirrorTimeout = Duration::Seconds(3);

// Parsing, rather than stripping the quotes, also decodes escapes: "a\nb" in JSON form becomes two
// lines. Numbers, objects and text that fails to parse come back unchanged.
std::string FieldText(const std::string& rendered) {
  if (!rendered.empty() && rendered.front() == '"') {
    if (auto v = json::Parse(rendered); v && v->is_string()) return v->get<std::string>();
  }
  return rendered;
}

}  // namespace

std::string MergeFields(const logger::Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out.append(", ");
    if (f.key == "error") {
      out.append(FieldText(f.json));
    } else {
      out.append(f.key).append(": ").append(FieldText(f.json)).append(", ");
    }
  }
  return out;
}

std::string MirrorText(std::string_view message, const logger::Fields& fields) {
  if (fields.empty()) return std::string(message);
  return fmt::format("{}: {}", message, MergeFields(fields));
}

class klog::Writer {
 public:
  explicit Writer(Target target) : target_(std::move(target)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  ~Writer() {
    {
      // Setting the flag under the mutex keeps it from slipping in between Run's predicate check
      // and its sleep, which would lose the wakeup and hang the join.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Must precede the join: each write's context derives from ctx_, so this cancels the one under
    // way.
    cancel_();
    if (worker_.joinable()) worker_.join();
  }

  void SetUID(std::string uid) {
    std::lock_guard lock(mu_);
    uid_ = std::move(uid);
  }
  std::string Key(std::string_view last) const {
    std::lock_guard lock(mu_);
    return KeyLocked(last);
  }

  void Post(std::string_view last, std::string text) {
    if (t_mirroring || !target_.store) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // The key is built now, so a text posted before SetUID keeps its key without the UID.
      pending_.insert_or_assign(KeyLocked(last), std::move(text));
      // Checked under the mutex, so concurrent first posts start only one thread.
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    }
    cv_.notify_one();
  }

 private:
  std::string KeyLocked(std::string_view last) const {
    return quillmar::store::KeyJoin(
        {target_.remote_logs, target_.hostname, target_.cluster_name, uid_, last});
  }

  void Run() {
    t_mirroring = true;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      auto batch = std::exchange(pending_, {});
      lock.unlock();
      for (const auto& [key, text] : batch) {
        auto [ctx, cancel] = WithTimeout(ctx_, kMirrorTimeout);
        (void)target_.store->PutKeeperFeedback(ctx, key, text);
        cancel();
      }
      lock.lock();
    }
  }

  // Const, so Post can test the store pointer before taking the mutex.
  const Target target_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string uid_;
  std::map<std::string, std::string> pending_;  // key -> the newest text
  bool stopping_ = false;
  std::thread worker_;
};

std::shared_ptr<klog> klog::New(logger::LoggerPtr inner, Target target) {
  return std::make_shared<klog>(std::move(inner), std::make_shared<Writer>(std::move(target)));
}

void klog::SetUID(std::string uid) { writer_->SetUID(std::move(uid)); }

std::string klog::Key(std::string_view last) const { return writer_->Key(last); }

void klog::Mirror(std::string_view last, std::string text) { writer_->Post(last, std::move(text)); }

bool klog::Enabled(logger::Level level) const {
  // Errors report enabled even if the wrapped logger drops them, so a caller that checks first
  // still reaches Write and its mirroring.
  return level == logger::Level::kError || inner_->Enabled(level);
}

void klog::Write(logger::Level level, std::string_view message, const logger::Fields& fields,
                 const std::source_location& loc) {
  if (level == logger::Level::kError) Mirror("error", MirrorText(message, fields));
  if (inner_->Enabled(level)) inner_->Write(level, message, fields, loc);
}

void klog::WriteFatal(std::string_view message, const logger::Fields& fields,
                      const std::source_location& loc) {
  inner_->WriteFatal(message, fields, loc);
  std::_Exit(1);  // the wrapped logger does not return; this keeps the promise if it did
}

std::shared_ptr<logger::Logger> klog::WithFields(logger::Fields fields) {
  return std::make_shared<klog>(inner_->WithFields(std::move(fields)), writer_);
}

}  // namespace quillmar::ha::keeper
