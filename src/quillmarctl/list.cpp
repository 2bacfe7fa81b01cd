// list: the cluster at a glance, once or (--watch) redrawn at every change of its keys.
#include <ostream>
#include <thread>

#include "quillmarctl/commands.h"
#include "quillmarctl/view.h"
#include "store/etcd/client.h"

namespace quillmar::ctl {

namespace {

// Changes come in bursts (a sentinel's write, then every keeper's publication): one redraw
// for a burst.
constexpr Duration kSettle = Duration::Milliseconds(200);

// Takes a fresh snapshot before it touches the output, so a failed gathering leaves the previous
// screen in place.
Status Draw(Session& s, const ListOptions& o, bool clear) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), s.Settings().common.StoreTimeout * 2);
  auto snap = Gather(s, ctx, o.group);
  cancel();
  if (!snap) return Fail(snap.error());
  const ClusterView v = BuildView(*snap);
  if (o.json) {
    s.Out() << json::Encode(v) << std::endl;
    return Ok();
  }
  if (clear) s.Out() << "\033[H\033[2J";
  s.Out() << RenderView(v, s.Colour()) << std::flush;
  return Ok();
}

}  // namespace

// A failure of the first drawing ends the command; once watching, failed redraws are only reported
// and the loop goes on.
Status List(Session& s, const ListOptions& o) {
  QM_TRY(Draw(s, o, false));
  if (!o.watch) return Ok();
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, s.Store());
  const Context ctx = Context::Background();
  const bool clear = s.Colour() && !o.json;
  for (;;) {
    auto watcher =
        cs->GetStore()->Watch(ctx, cs->CalcClusterPrefix() + "/", store::WatchOptions{.Prefix = true});
    if (!watcher) {
      s.Err() << "quillmarctl: watch: " << watcher.error().Message() << "; trying again\n";
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    for (;;) {
      auto r = (*watcher)->Recv(ctx);
      // A failed or cancelled watch leaves the inner loop and is closed, and the outer loop opens
      // a new one.
      if (!r || r->Canceled) break;
      // Waiting comes first, then emptying the queue, then drawing: five changes queued within the
      // 200 ms cost one redraw, and one that arrives while drawing stays queued for the next
      // round.
      std::this_thread::sleep_for(std::chrono::nanoseconds(kSettle.Nanoseconds()));
      while ((*watcher)->TryRecv()) {
      }
      if (!clear && !o.json) s.Out() << fmt::format("---- {}\n", Time::Now().PlainFormat());
      if (auto st = Draw(s, o, clear); !st) s.Err() << "quillmarctl: " << st.error().Message() << "\n";
    }
    (*watcher)->Close();
  }
}

}  // namespace quillmar::ctl
