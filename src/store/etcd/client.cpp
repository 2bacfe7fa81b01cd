#include "store/etcd/client.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <thread>

#include "core/channel.h"
#include "etcd/rpc.grpc.pb.h"
#include "logger/logger.h"

namespace quillmar::store::etcd {

const Error ErrClientClosed = Error::New("etcdclient: client is closed");
const Error ErrNoLeader = Error::New("etcdserver: no leader");
const Error ErrCompacted = Error::New("mvcc: required revision has been compacted");
const Error ErrLeaseNotFound = Error::New("etcdserver: requested lease not found");
const Error ErrKeepAliveHalted = Error::New("etcdclient: lease keepalive halted");
const Error ErrWatchClosed = Error::New("etcdclient: watch closed");

namespace pb = ::etcdserverpb;
using Clock = std::chrono::steady_clock;

namespace {

// Responses from servers carry etcd's own texts; known ones map onto our shared values so
// callers can recognise them.
Error ServerError(const std::string& message) {
  for (const Error* known : {&ErrNoLeader, &ErrCompacted, &ErrLeaseNotFound}) {
    if (message == known->Message()) return *known;
  }
  return Error::New(message);
}

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code";
  }
}

std::chrono::system_clock::time_point ToSystem(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

Header FromPb(const pb::ResponseHeader& h) {
  return Header{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

KeyValue FromPb(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

GetResponse FromPb(const pb::RangeResponse& r) {
  GetResponse out;
  out.Hdr = FromPb(r.header());
  out.Kvs.reserve(r.kvs_size());
  for (const auto& kv : r.kvs()) out.Kvs.push_back(FromPb(kv));
  out.More = r.more();
  out.Count = r.count();
  return out;
}

void ToPb(std::string_view key, const GetOptions& o, pb::RangeRequest* r) {
  r->set_key(std::string(key));
  if (o.Prefix) r->set_range_end(PrefixRangeEnd(key));
  r->set_limit(o.Limit);
  r->set_revision(o.Revision);
  r->set_sort_order(static_cast<pb::RangeRequest::SortOrder>(o.Order));
  r->set_sort_target(static_cast<pb::RangeRequest::SortTarget>(o.Target));
  r->set_max_create_revision(o.MaxCreateRevision);
  r->set_keys_only(o.KeysOnly);
}

void ToPb(const Op& op, pb::RequestOp* r) {
  switch (op.K) {
    case Op::Kind::kGet:
      ToPb(op.Key, op.Get, r->mutable_request_range());
      break;
    case Op::Kind::kPut: {
      auto* p = r->mutable_request_put();
      p->set_key(op.Key);
      p->set_value(op.Value);
      p->set_lease(op.Lease);
      break;
    }
    case Op::Kind::kDelete: {
      auto* d = r->mutable_request_delete_range();
      d->set_key(op.Key);
      if (op.Prefix) d->set_range_end(PrefixRangeEnd(op.Key));
      break;
    }
  }
}

// "http://host:port", "https://host:port" or "host:port" -> "host:port".
Result<std::string> ParseEndpoint(std::string_view ep) {
  std::string_view rest = ep;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto bad = [&](std::string_view why) {
    return Fail(Errorf("etcdclient: invalid endpoint \"{}\": {}", ep, why));
  };
  if (rest.find("://") != std::string_view::npos) return bad("unsupported scheme");
  if (rest.find('/') != std::string_view::npos) return bad("unexpected path");
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  if (host.empty()) return bad("missing host");
  if (host.front() == '[' ? host.back() != ']' : host.find(':') != std::string_view::npos) {
    return bad("malformed host");
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == ',') return bad("malformed host");
  }
  int port_num = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || port_num < 1 ||
      port_num > 65535) {
    return bad("malformed port");
  }
  return std::string(rest);
}

std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::optional<TLSConfig>& tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  if (tls->InsecureSkipVerify) {
    grpc::experimental::TlsChannelCredentialsOptions opts;
    std::vector<grpc::experimental::IdentityKeyCertPair> pairs;
    if (!tls->CertChainPEM.empty()) pairs.push_back({tls->PrivateKeyPEM, tls->CertChainPEM});
    opts.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(tls->RootCertsPEM, pairs));
    if (!tls->RootCertsPEM.empty()) opts.watch_root_certs();
    if (!pairs.empty()) opts.watch_identity_key_cert_pairs();
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    return grpc::experimental::TlsCredentials(opts);
  }
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = tls->RootCertsPEM;
  opts.pem_private_key = tls->PrivateKeyPEM;
  opts.pem_cert_chain = tls->CertChainPEM;
  return grpc::SslCredentials(opts);
}

// gRPC's own diagnostics (handshake failures, ...) go through the daemon's logger instead of
// gRPC's private format on standard error.
void GrpcLog(gpr_log_func_args* args) {
  auto log = logger::Global();
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR:
      log->Errorf("grpc: {}", args->message);
      break;
    case GPR_LOG_SEVERITY_INFO:
      log->Infof("grpc: {}", args->message);
      break;
    default:
      log->Debugf("grpc: {}", args->message);
      break;
  }
}

}  // namespace

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

GetOptions GetOptions::FirstCreate() {
  GetOptions o;
  o.Prefix = true;
  o.Limit = 1;
  o.Order = SortOrder::kAscend;
  o.Target = SortTarget::kCreate;
  return o;
}

GetOptions GetOptions::LastCreate() {
  GetOptions o = FirstCreate();
  o.Order = SortOrder::kDescend;
  return o;
}

Compare Compare::CreateRevision(std::string key, Result r, int64_t rev) {
  return Compare{std::move(key), Target::kCreate, r, rev, {}};
}
Compare Compare::ModRevision(std::string key, Result r, int64_t rev) {
  return Compare{std::move(key), Target::kMod, r, rev, {}};
}
Compare Compare::Version(std::string key, Result r, int64_t version) {
  return Compare{std::move(key), Target::kVersion, r, version, {}};
}
Compare Compare::ValueIs(std::string key, Result r, std::string value) {
  return Compare{std::move(key), Target::kValue, r, 0, std::move(value)};
}

Op Op::GetOp(std::string key, GetOptions opts) {
  Op op;
  op.K = Kind::kGet;
  op.Key = std::move(key);
  op.Get = opts;
  return op;
}
Op Op::PutOp(std::string key, std::string value, int64_t lease) {
  Op op;
  op.K = Kind::kPut;
  op.Key = std::move(key);
  op.Value = std::move(value);
  op.Lease = lease;
  return op;
}
Op Op::DeleteOp(std::string key, bool prefix) {
  Op op;
  op.K = Kind::kDelete;
  op.Key = std::move(key);
  op.Prefix = prefix;
  return op;
}

// ---------------------------------------------------------------------------------------------
// Client internals

struct Endpoint {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
};

struct WatcherState {
  int64_t id = 0;
  // Responses, in order; closed when the watch is over (after its last response, if any).
  Channel<WatchResponse> responses{Channel<WatchResponse>::kUnbounded};
  // Guards the creation handshake and the end.
  std::mutex mu;
  std::condition_variable cv;
  bool created = false;
  bool ended = false;  // nothing more will be delivered
  int64_t start_revision = 0;
  std::optional<Error> end_error;
  std::weak_ptr<WatchStream> stream;
  CallbackRegistration ctx_reg;

  void MarkCreated(int64_t rev) {
    std::unique_lock lock(mu);
    created = true;
    start_revision = rev;
    cv.notify_all();
  }
  void Push(WatchResponse r) {
    std::unique_lock lock(mu);
    if (ended) return;
    (void)responses.TrySend(std::move(r));
  }
  // The watch ended on its own: last is its final (cancellation) response, if the server sent
  // one; err says why it ended.
  void Finish(std::optional<WatchResponse> last, std::optional<Error> err = std::nullopt) {
    std::unique_lock lock(mu);
    if (ended) return;
    ended = true;
    end_error = last ? last->Err : err;
    if (last) (void)responses.TrySend(std::move(*last));
    responses.Close();
    cv.notify_all();
  }
  // Closed by its owner or its context: nothing more is delivered. True the first time.
  bool End() {
    std::unique_lock lock(mu);
    if (ended) return false;
    ended = true;
    responses.Close();
    cv.notify_all();
    return true;
  }
};

// One bidirectional Watch stream on one endpoint, shared by every watch with the same
// require-leader setting. A reader thread dispatches responses by watch id.
// Requests (creates and cancels) go out through the stream's own writer thread, so that
// closing a watch - which a context callback does - never waits on the network.
class WatchStream : public std::enable_shared_from_this<WatchStream> {
 public:
  WatchStream(Client::Impl* impl, size_t endpoint, bool require_leader)
      : impl_(impl), endpoint_(endpoint), require_leader_(require_leader) {}

  void Start(pb::Watch::Stub& stub) {
    if (require_leader_) cc_.AddMetadata("hasleader", "true");
    rw_ = stub.Watch(&cc_);
    writer_ = std::thread([self = shared_from_this()] { self->WriteLoop(); });
    reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
  }

  bool Broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

  // Registers the watcher and queues its create request; false when the stream is broken. A
  // request that the broken stream then fails to send ends the watcher through the reader.
  bool Create(const std::shared_ptr<WatcherState>& w, const pb::WatchCreateRequest& create) {
    pb::WatchRequest req;
    *req.mutable_create_request() = create;
    std::lock_guard lock(mu_);
    if (broken_) return false;
    watchers_[w->id] = w;
    outbox_.push_back(std::move(req));
    cv_.notify_all();
    return true;
  }

  // Never blocks: the cancel request is queued for the writer.
  void CancelWatch(int64_t id) {
    std::lock_guard lock(mu_);
    if (watchers_.erase(id) == 0 || broken_) return;
    pb::WatchRequest req;
    req.mutable_cancel_request()->set_watch_id(id);
    outbox_.push_back(std::move(req));
    cv_.notify_all();
  }

  void Shutdown() { cc_.TryCancel(); }

  void Join() {
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  size_t endpoint() const { return endpoint_; }

 private:
  void WriteLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !outbox_.empty() || broken_; });
      if (broken_) return;
      pb::WatchRequest req = std::move(outbox_.front());
      outbox_.pop_front();
      lock.unlock();
      const bool ok = rw_->Write(req);
      lock.lock();
      if (!ok) return;  // the stream is over; the reader reports it to every watcher
    }
  }

  void ReadLoop();

  Client::Impl* impl_;
  const size_t endpoint_;
  const bool require_leader_;
  grpc::ClientContext cc_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> rw_;
  std::thread reader_;
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb::WatchRequest> outbox_;
  bool broken_ = false;
  std::map<int64_t, std::shared_ptr<WatcherState>> watchers_;
};

struct KeepAliveState {
  int64_t id = 0;
  Client::Impl* impl = nullptr;
  Context done = Context::Background();
  Context::CancelFunc cancel_done;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::optional<Error> err;
  grpc::ClientContext* in_flight = nullptr;
  std::thread task;
  std::mutex join_mu;
  CallbackRegistration ctx_reg;
  CallbackRegistration client_reg;

  void RequestStop() {
    std::lock_guard lock(mu);
    stop = true;
    if (in_flight) in_flight->TryCancel();
    cv.notify_all();
  }
  ~KeepAliveState() {
    if (task.joinable()) {
      if (task.get_id() == std::this_thread::get_id()) {
        task.detach();  // the task itself dropped the last reference
      } else {
        task.join();
      }
    }
  }
  void Join() {
    std::lock_guard lock(join_mu);
    if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
  }
  void Run(int64_t ttl);
  // One renewal on a fresh stream, bounded by deadline: the new TTL, or nullopt.
  std::optional<int64_t> Renew(Clock::time_point deadline, Error* err);
  void End(Error e) {
    {
      std::lock_guard lock(mu);
      if (!err) err = std::move(e);
    }
    cancel_done();
  }
};

struct Client::Impl {
  std::vector<Endpoint> eps;
  std::atomic<size_t> current{0};
  std::atomic<bool> closed{false};
  Duration dial_timeout;
  std::shared_ptr<logger::Logger> log;
  Context life = Context::Background();  // cancelled by Close
  Context::CancelFunc end_life;

  std::mutex mu;
  std::shared_ptr<WatchStream> streams[2];  // by require-leader
  std::vector<std::weak_ptr<KeepAliveState>> keepalives;
  std::atomic<int64_t> next_watch_id{1};

  size_t Pick() const { return current.load() % eps.size(); }

  // The endpoint idx did not answer: later requests go to the next one.
  void Rotate(size_t idx) {
    if (eps.size() < 2) return;
    size_t expected = idx;
    if (current.compare_exchange_strong(expected, (idx + 1) % eps.size())) {
      log->Warnf("etcd endpoint {} unavailable, switching to {}", eps[idx].target,
                 eps[(idx + 1) % eps.size()].target);
    }
  }

  Error StatusError(const grpc::Status& st, const Context& ctx, size_t idx) {
    if (ctx.Done()) return ctx.Err().error();
    if (closed) return ErrClientClosed;
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline()) {
      return ErrDeadlineExceeded;
    }
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE) Rotate(idx);
    const std::string& msg = st.error_message();
    if (msg.starts_with("etcdserver: ") || msg.starts_with("mvcc: ") || msg.starts_with("auth: ")) {
      return ServerError(msg);
    }
    return Errorf("rpc error: code = {} desc = {}", CodeName(st.error_code()), msg);
  }

  // Drives the endpoint's connection until it is up, the time is up or ctx ends. A call on a
  // channel that is not connected leaves the connection attempt to gRPC's backup poller, which
  // runs every 5 s: after an outage every request would wait that long for nothing. Waiting on
  // the channel's state polls it from this thread, so an attempt completes as soon as the
  // member answers. A channel in backoff after failed attempts stays in TRANSIENT_FAILURE even
  // while its next attempt runs, so it is driven for a short while only: a request to a member
  // that refuses connections still fails fast. Costs nothing while connected.
  void DriveConnection(size_t idx, const Context& ctx, Clock::time_point until,
                       const std::function<bool()>& give_up = nullptr) {
    auto& ch = *eps[idx].channel;
    auto state = ch.GetState(true);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) until = std::min(until, Clock::now() + kFailedChannelDrive);
    while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_SHUTDOWN && !closed && !ctx.Done() &&
           !(give_up && give_up())) {
      const auto now = Clock::now();
      if (now >= until) return;
      ch.WaitForStateChange(state, ToSystem(std::min(until, now + std::chrono::milliseconds(50))));
      state = ch.GetState(true);
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE)
        until = std::min(until, Clock::now() + kFailedChannelDrive);
    }
  }
  static constexpr auto kFailedChannelDrive = std::chrono::milliseconds(100);
  Clock::time_point ConnectDeadline(const Context& ctx) const {
    auto until = Clock::now() + dial_timeout.Chrono();
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    return until;
  }

  // Runs one unary call on the current endpoint, bounded by ctx and by Close.
  template <typename Resp, typename Call>
  Result<Resp> Unary(const Context& ctx, Call&& call) {
    if (closed) return Fail(ErrClientClosed);
    if (ctx.Done()) return Fail(ctx.Err().error());
    const size_t idx = Pick();
    DriveConnection(idx, ctx, ConnectDeadline(ctx));
    grpc::ClientContext cc;
    if (auto d = ctx.Deadline()) cc.set_deadline(ToSystem(*d));
    Resp resp;
    grpc::Status st;
    {
      auto reg = ctx.OnDone([&cc] { cc.TryCancel(); });
      auto reg_life = life.OnDone([&cc] { cc.TryCancel(); });
      st = call(eps[idx], &cc, &resp);
    }
    if (!st.ok()) return Fail(StatusError(st, ctx, idx));
    return resp;
  }

  std::shared_ptr<WatchStream> Stream(bool require_leader) {
    std::shared_ptr<WatchStream> dead;
    std::shared_ptr<WatchStream> s;
    {
      std::lock_guard lock(mu);
      auto& slot = streams[require_leader ? 1 : 0];
      if (slot && !slot->Broken()) return slot;
      dead = std::move(slot);
      const size_t idx = Pick();
      slot = std::make_shared<WatchStream>(this, idx, require_leader);
      slot->Start(*eps[idx].watch);
      s = slot;
    }
    if (dead) dead->Join();  // its reader has ended or is ending
    return s;
  }

  void Close() {
    if (closed.exchange(true)) return;
    end_life();
    std::vector<std::shared_ptr<WatchStream>> ss;
    std::vector<std::shared_ptr<KeepAliveState>> kas;
    {
      std::lock_guard lock(mu);
      for (auto& s : streams) {
        if (s) ss.push_back(std::move(s));
      }
      for (auto& w : keepalives) {
        if (auto k = w.lock()) kas.push_back(std::move(k));
      }
      keepalives.clear();
    }
    for (auto& s : ss) s->Shutdown();
    for (auto& s : ss) s->Join();
    for (auto& k : kas) {
      k->RequestStop();
      k->Join();
    }
  }
};

void WatchStream::ReadLoop() {
  pb::WatchResponse r;
  while (rw_->Read(&r)) {
    std::shared_ptr<WatcherState> w;
    {
      std::lock_guard lock(mu_);
      auto it = watchers_.find(r.watch_id());
      if (it != watchers_.end()) w = it->second;
    }
    if (!w) continue;  // a watch we already closed
    if (r.created()) w->MarkCreated(r.header().revision());
    WatchResponse out;
    out.Hdr = FromPb(r.header());
    if (r.canceled() || r.compact_revision() != 0) {
      out.Canceled = true;
      out.CompactRevision = r.compact_revision();
      out.CancelReason = r.cancel_reason();
      if (r.compact_revision() != 0) {
        out.Err = ErrCompacted;
      } else if (!r.cancel_reason().empty()) {
        out.Err = ServerError(r.cancel_reason());
      } else {
        out.Err = Error::New("etcdclient: watch canceled by the server");
      }
      {
        std::lock_guard lock(mu_);
        watchers_.erase(r.watch_id());
      }
      w->Finish(std::move(out));
      continue;
    }
    if (r.created() && r.events_size() == 0) continue;
    out.Events.reserve(r.events_size());
    for (const auto& ev : r.events()) {
      out.Events.push_back(Event{
          ev.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut, FromPb(ev.kv())});
    }
    w->Push(std::move(out));
  }
  // No write may be in progress when the call is finished: the writer goes first (a write on
  // a call that has ended fails at once).
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    cv_.notify_all();
  }
  writer_.join();
  const grpc::Status st = rw_->Finish();
  Error err = ErrWatchClosed;
  if (impl_->closed) {
    err = ErrClientClosed;
  } else if (!st.ok()) {
    err = impl_->StatusError(st, Context::Background(), endpoint_);
  }
  std::map<int64_t, std::shared_ptr<WatcherState>> ws;
  {
    std::lock_guard lock(mu_);
    ws.swap(watchers_);
    outbox_.clear();
  }
  // A stream that the server ended with an error of its own ("etcdserver: no leader" for a
  // require-leader watch) cancels its watches, and they say why. A stream that merely broke
  // (the member went away, the client closed) is not a cancellation: the watches simply close,
  // and their owners open new ones.
  const bool server_error = !impl_->closed && !st.ok() && st.error_message().starts_with("etcdserver: ");
  for (auto& [id, w] : ws) {
    if (!server_error) {
      w->Finish(std::nullopt, err);
      continue;
    }
    WatchResponse out;
    out.Canceled = true;
    out.Err = err;
    out.CancelReason = err.Message();
    w->Finish(std::move(out));
  }
}

// ---------------------------------------------------------------------------------------------
// Watcher

namespace {

// Never blocks (a context callback runs it): the watcher is ended here and the server's side
// is cancelled by the stream's writer.
void CloseWatch(const std::shared_ptr<WatcherState>& s) {
  if (!s->End()) return;
  if (auto stream = s->stream.lock()) stream->CancelWatch(s->id);
}

}  // namespace

Watcher::~Watcher() { Close(); }

Result<WatchResponse> Watcher::Recv(const Context& ctx) { return state_->responses.Recv(ctx); }

std::optional<WatchResponse> Watcher::TryRecv() { return state_->responses.TryRecv(); }

Channel<WatchResponse>& Watcher::Responses() { return state_->responses; }

void Watcher::Close() {
  state_->ctx_reg.Reset();
  CloseWatch(state_);
}

int64_t Watcher::StartRevision() const {
  std::lock_guard lock(state_->mu);
  return state_->start_revision;
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

std::optional<int64_t> KeepAliveState::Renew(Clock::time_point deadline, Error* err) {
  if (impl->closed) {
    *err = ErrClientClosed;
    return std::nullopt;
  }
  const size_t idx = impl->Pick();
  impl->DriveConnection(idx, done, deadline, [this] {
    std::lock_guard lock(mu);
    return stop;
  });
  grpc::ClientContext cc;
  cc.set_deadline(ToSystem(deadline));
  {
    std::lock_guard lock(mu);
    if (stop) {
      *err = ErrCanceled;
      return std::nullopt;
    }
    in_flight = &cc;
  }
  auto rw = impl->eps[idx].lease->LeaseKeepAlive(&cc);
  pb::LeaseKeepAliveRequest req;
  req.set_id(id);
  pb::LeaseKeepAliveResponse resp;
  const bool ok = rw->Write(req) && rw->Read(&resp);
  cc.TryCancel();  // one renewal per stream: end it at once
  while (rw->Read(&resp)) {
  }
  grpc::Status st = rw->Finish();
  {
    std::lock_guard lock(mu);
    in_flight = nullptr;
  }
  if (ok) return resp.ttl();
  if (Clock::now() >= deadline) {
    *err = ErrDeadlineExceeded;
  } else {
    *err = impl->StatusError(st, Context::Background(), idx);
  }
  return std::nullopt;
}

void KeepAliveState::Run(int64_t ttl) {
  auto deadline = Clock::now() + std::chrono::seconds(ttl);
  auto next = Clock::now() + std::chrono::milliseconds(ttl * 1000 / 3);
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, next, [&] { return stop; });
      if (stop) break;
    }
    Error err = ErrKeepAliveHalted;
    auto renewed = Renew(deadline, &err);
    const auto now = Clock::now();
    if (renewed) {
      if (*renewed <= 0) {
        End(ErrLeaseNotFound);
        return;
      }
      deadline = now + std::chrono::seconds(*renewed);
      next = now + std::chrono::milliseconds(*renewed * 1000 / 3);
      continue;
    }
    if (err.SameAs(ErrCanceled) || err.SameAs(ErrClientClosed)) break;
    if (now >= deadline) {
      impl->log->Warnf("etcd lease {:x} keepalive halted: {}", id, err.Message());
      End(ErrKeepAliveHalted);
      return;
    }
    next = std::min(now + std::chrono::milliseconds(500), deadline);
  }
  End(ErrCanceled);
}

LeaseKeepAlive::~LeaseKeepAlive() { Stop(); }

int64_t LeaseKeepAlive::ID() const { return state_->id; }
const Context& LeaseKeepAlive::Done() const { return state_->done; }

std::optional<Error> LeaseKeepAlive::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void LeaseKeepAlive::Stop() {
  state_->ctx_reg.Reset();
  state_->client_reg.Reset();
  state_->RequestStop();
  state_->Join();
}

// ---------------------------------------------------------------------------------------------
// Client

Result<std::shared_ptr<Client>> Client::New(const Config& cfg) {
  static std::once_flag grpc_once;
  std::call_once(grpc_once, [] {
    gpr_set_log_function(GrpcLog);
    // Debian's abseil is built with its debug default: every lock gRPC takes is recorded in a
    // lock-order graph, at a cost on each lock, and a cycle it suspects aborts the process. A
    // daemon that runs a database's failover must not end on such a suspicion.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
  if (cfg.Endpoints.empty()) return Fail("etcdclient: no available endpoints");
  std::vector<std::string> targets;
  for (const auto& ep : cfg.Endpoints) {
    QM_ASSIGN_OR_RETURN(std::string t, ParseEndpoint(ep));
    targets.push_back(std::move(t));
  }
  auto impl = std::make_shared<Impl>();
  impl->dial_timeout = cfg.DialTimeout;
  impl->log = cfg.Log ? cfg.Log : logger::Global();
  auto [life, end_life] = WithCancel(Context::Background());
  impl->life = life;
  impl->end_life = end_life;

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // Reconnect quickly after a member comes back: gRPC's default backoff grows to minutes, and a
  // connection attempt that gets no answer (a host that went away) is given 20 s by default
  // before the next one - longer than a heartbeat key is sure to live. Two seconds leave room
  // for a TLS handshake. (The requests drive the attempts themselves: see DriveConnection.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 2000);
  // Each client owns its connections, so closing one never disturbs another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const auto creds = Credentials(cfg.TLS);
  for (auto& t : targets) {
    Endpoint ep;
    ep.target = t;
    ep.channel = grpc::CreateCustomChannel(t, creds, args);
    ep.kv = pb::KV::NewStub(ep.channel);
    ep.lease = pb::Lease::NewStub(ep.channel);
    ep.watch = pb::Watch::NewStub(ep.channel);
    impl->eps.push_back(std::move(ep));
  }

  // Blocking dial: wait until one endpoint is connected.
  const auto deadline = Clock::now() + cfg.DialTimeout.Chrono();
  bool up = false;
  while (!up) {
    for (size_t i = 0; i < impl->eps.size(); ++i) {
      if (impl->eps[i].channel->GetState(true) == GRPC_CHANNEL_READY) {
        impl->current = i;
        up = true;
        break;
      }
    }
    if (up || Clock::now() >= deadline) break;
    // Waiting on a channel's state drives its connection attempt (a plain sleep would leave
    // the attempt to gRPC's slow backup poller); a short slice per endpoint lets them all
    // progress at once.
    for (auto& ep : impl->eps) {
      const auto state = ep.channel->GetState(false);
      const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
      ep.channel->WaitForStateChange(state, ToSystem(slice));
    }
  }
  if (!up) {
    return Fail(Errorf("etcdclient: no endpoint answered within {}", cfg.DialTimeout));
  }
  auto c = std::shared_ptr<Client>(new Client());
  c->endpoints_ = cfg.Endpoints;
  c->impl_ = std::move(impl);
  return c;
}

Client::~Client() { Close(); }

void Client::Close() { impl_->Close(); }

Result<GetResponse> Client::Get(const Context& ctx, std::string_view key, const GetOptions& opts) {
  pb::RangeRequest req;
  ToPb(key, opts, &req);
  QM_ASSIGN_OR_RETURN(auto resp, impl_->Unary<pb::RangeResponse>(
                                     ctx, [&](Endpoint& ep, grpc::ClientContext* cc, pb::RangeResponse* r) {
                                       return ep.kv->Range(cc, req, r);
                                     }));
  return FromPb(resp);
}

Result<PutResponse> Client::Put(const Context& ctx, std::string_view key, std::string_view value,
                                int64_t lease) {
  pb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  req.set_lease(lease);
  QM_ASSIGN_OR_RETURN(auto resp, impl_->Unary<pb::PutResponse>(
                                     ctx, [&](Endpoint& ep, grpc::ClientContext* cc, pb::PutResponse* r) {
                                       return ep.kv->Put(cc, req, r);
                                     }));
  return PutResponse{FromPb(resp.header())};
}

Result<DeleteResponse> Client::Delete(const Context& ctx, std::string_view key, bool prefix) {
  pb::DeleteRangeRequest req;
  req.set_key(std::string(key));
  if (prefix) req.set_range_end(PrefixRangeEnd(key));
  QM_ASSIGN_OR_RETURN(auto resp,
                      impl_->Unary<pb::DeleteRangeResponse>(
                          ctx, [&](Endpoint& ep, grpc::ClientContext* cc, pb::DeleteRangeResponse* r) {
                            return ep.kv->DeleteRange(cc, req, r);
                          }));
  return DeleteResponse{FromPb(resp.header()), resp.deleted()};
}

Result<TxnResponse> Client::Txn(const Context& ctx, const std::vector<Compare>& cmps,
                                const std::vector<Op>& then, const std::vector<Op>& otherwise) {
  pb::TxnRequest req;
  for (const auto& c : cmps) {
    auto* pc = req.add_compare();
    pc->set_key(c.Key);
    pc->set_result(static_cast<pb::Compare::CompareResult>(c.Res));
    pc->set_target(static_cast<pb::Compare::CompareTarget>(c.Tgt));
    switch (c.Tgt) {
      case Compare::Target::kVersion:
        pc->set_version(c.Number);
        break;
      case Compare::Target::kCreate:
        pc->set_create_revision(c.Number);
        break;
      case Compare::Target::kMod:
        pc->set_mod_revision(c.Number);
        break;
      case Compare::Target::kValue:
        pc->set_value(c.Value);
        break;
      case Compare::Target::kLease:
        pc->set_lease(c.Number);
        break;
    }
  }
  for (const auto& op : then) ToPb(op, req.add_success());
  for (const auto& op : otherwise) ToPb(op, req.add_failure());
  QM_ASSIGN_OR_RETURN(auto resp, impl_->Unary<pb::TxnResponse>(
                                     ctx, [&](Endpoint& ep, grpc::ClientContext* cc, pb::TxnResponse* r) {
                                       return ep.kv->Txn(cc, req, r);
                                     }));
  TxnResponse out;
  out.Hdr = FromPb(resp.header());
  out.Succeeded = resp.succeeded();
  for (const auto& r : resp.responses()) {
    OpResponse o;
    switch (r.response_case()) {
      case pb::ResponseOp::kResponseRange:
        o.K = Op::Kind::kGet;
        o.Get = FromPb(r.response_range());
        break;
      case pb::ResponseOp::kResponsePut:
        o.K = Op::Kind::kPut;
        o.Put.Hdr = FromPb(r.response_put().header());
        break;
      case pb::ResponseOp::kResponseDeleteRange:
        o.K = Op::Kind::kDelete;
        o.Del =
            DeleteResponse{FromPb(r.response_delete_range().header()), r.response_delete_range().deleted()};
        break;
      default:
        break;
    }
    out.Responses.push_back(std::move(o));
  }
  return out;
}

Result<LeaseGrantResponse> Client::Grant(const Context& ctx, int64_t ttl) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  QM_ASSIGN_OR_RETURN(auto resp,
                      impl_->Unary<pb::LeaseGrantResponse>(
                          ctx, [&](Endpoint& ep, grpc::ClientContext* cc, pb::LeaseGrantResponse* r) {
                            return ep.lease->LeaseGrant(cc, req, r);
                          }));
  if (!resp.error().empty()) return Fail(ServerError(resp.error()));
  return LeaseGrantResponse{FromPb(resp.header()), resp.id(), resp.ttl()};
}

Status Client::Revoke(const Context& ctx, int64_t id) {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  QM_TRY(impl_->Unary<pb::LeaseRevokeResponse>(
      ctx, [&](Endpoint& ep, grpc::ClientContext* cc, pb::LeaseRevokeResponse* r) {
        return ep.lease->LeaseRevoke(cc, req, r);
      }));
  return Ok();
}

Result<LeaseTimeToLiveResponse> Client::TimeToLive(const Context& ctx, int64_t id, bool keys) {
  pb::LeaseTimeToLiveRequest req;
  req.set_id(id);
  req.set_keys(keys);
  QM_ASSIGN_OR_RETURN(auto resp,
                      impl_->Unary<pb::LeaseTimeToLiveResponse>(
                          ctx, [&](Endpoint& ep, grpc::ClientContext* cc, pb::LeaseTimeToLiveResponse* r) {
                            return ep.lease->LeaseTimeToLive(cc, req, r);
                          }));
  LeaseTimeToLiveResponse out{FromPb(resp.header()), resp.id(), resp.ttl(), resp.grantedttl(), {}};
  for (const auto& k : resp.keys()) out.Keys.push_back(k);
  return out;
}

Result<std::shared_ptr<LeaseKeepAlive>> Client::KeepAlive(const Context& ctx, int64_t id) {
  if (impl_->closed) return Fail(ErrClientClosed);
  auto s = std::make_shared<KeepAliveState>();
  s->id = id;
  s->impl = impl_.get();
  auto [done, cancel_done] = WithCancel(Context::Background());
  s->done = done;
  s->cancel_done = cancel_done;

  // The first renewal runs here, so that a lease that is already gone is reported at once.
  auto first_deadline = Clock::now() + impl_->dial_timeout.Chrono();
  if (auto d = ctx.Deadline(); d && *d < first_deadline) first_deadline = *d;
  Error err = ErrKeepAliveHalted;
  std::optional<int64_t> ttl;
  {
    auto reg = ctx.OnDone([raw = s.get()] { raw->RequestStop(); });
    ttl = s->Renew(first_deadline, &err);
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!ttl) return Fail(err);
  if (*ttl <= 0) return Fail(ErrLeaseNotFound);

  s->ctx_reg = ctx.OnDone([raw = s.get()] { raw->RequestStop(); });
  s->client_reg = impl_->life.OnDone([raw = s.get()] { raw->RequestStop(); });
  s->task = std::thread([s, t = *ttl] { s->Run(t); });
  {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->keepalives, [](const auto& w) { return w.expired(); });
    impl_->keepalives.push_back(s);
  }
  return std::shared_ptr<LeaseKeepAlive>(new LeaseKeepAlive(std::move(s)));
}

Result<int64_t> Client::KeepAliveOnce(const Context& ctx, int64_t id) {
  if (impl_->closed) return Fail(ErrClientClosed);
  if (ctx.Done()) return Fail(ctx.Err().error());
  const size_t idx = impl_->Pick();
  impl_->DriveConnection(idx, ctx, impl_->ConnectDeadline(ctx));
  grpc::ClientContext cc;
  if (auto d = ctx.Deadline()) cc.set_deadline(ToSystem(*d));
  pb::LeaseKeepAliveRequest req;
  req.set_id(id);
  pb::LeaseKeepAliveResponse resp;
  bool ok = false;
  grpc::Status st;
  {
    auto reg = ctx.OnDone([&cc] { cc.TryCancel(); });
    auto reg_life = impl_->life.OnDone([&cc] { cc.TryCancel(); });
    auto rw = impl_->eps[idx].lease->LeaseKeepAlive(&cc);
    ok = rw->Write(req) && rw->Read(&resp);
    // One renewal per stream: end it at once. A stream that failed has ended by itself, and
    // cancelling it would hide the server's status.
    if (ok) cc.TryCancel();
    pb::LeaseKeepAliveResponse rest;
    while (rw->Read(&rest)) {
    }
    st = rw->Finish();
  }
  if (ok) return std::max<int64_t>(resp.ttl(), 0);
  if (st.ok() || st.error_code() == grpc::StatusCode::CANCELLED) {
    // Cancelled before an answer came: say by whom.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (impl_->closed) return Fail(ErrClientClosed);
    return Fail(ErrKeepAliveHalted);
  }
  return Fail(impl_->StatusError(st, ctx, idx));
}

Result<std::shared_ptr<Watcher>> Client::Watch(const Context& ctx, std::string_view key,
                                               const WatchOptions& opts) {
  if (impl_->closed) return Fail(ErrClientClosed);
  if (ctx.Done()) return Fail(ctx.Err().error());
  impl_->DriveConnection(impl_->Pick(), ctx, impl_->ConnectDeadline(ctx));
  auto stream = impl_->Stream(opts.RequireLeader);
  auto s = std::make_shared<WatcherState>();
  s->id = impl_->next_watch_id++;
  s->stream = stream;
  pb::WatchCreateRequest create;
  create.set_key(std::string(key));
  if (opts.Prefix) create.set_range_end(PrefixRangeEnd(key));
  create.set_start_revision(opts.StartRevision);
  create.set_watch_id(s->id);
  if (!stream->Create(s, create)) {
    // The stream broke before the request went out; its reader reports why to the others.
    return Fail(Errorf("etcdclient: watch stream to {} broke", impl_->eps[stream->endpoint()].target));
  }
  auto watcher = std::shared_ptr<Watcher>(new Watcher(s));

  // Wait for the server's confirmation, so that every change after Watch returns is seen.
  auto until = Clock::now() + impl_->dial_timeout.Chrono();
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  {
    auto reg = ctx.OnDone([raw = s.get()] {
      std::lock_guard lock(raw->mu);
      raw->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    s->cv.wait_until(lock, until, [&] { return s->created || s->ended || ctx.Done(); });
    if (s->ended && !s->created) {
      Error err = s->end_error.value_or(ErrWatchClosed);
      lock.unlock();
      watcher->Close();
      return Fail(err);
    }
    if (!s->created) {
      lock.unlock();
      watcher->Close();
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(
          Errorf("etcdclient: watch on {} was not created within {}", std::string(key), impl_->dial_timeout));
    }
  }
  s->ctx_reg = ctx.OnDone([w = std::weak_ptr<WatcherState>(s)] {
    if (auto st = w.lock()) CloseWatch(st);
  });
  return watcher;
}

}  // namespace quillmar::store::etcd
