/*
 * Sends batches of commands to the masters of a Redis Cluster and puts the replies back in the
 * caller's order. A slot map, loaded with CLUSTER SLOTS, tells which master serves a key; Exec
 * groups commands by node, runs the groups through one NodeRouter per address, and sends again
 * what was redirected or lost to a connection error. Redirects correct the map one slot at a time,
 * while refreshes replace it whole. All of this lives in a shared State, so that a background
 * refresh can outlast the router that started it.
 */
#include "pkg/qredis/cluster_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pkg/qredis/key_slot.h"
#include "pkg/qredis/node_router.h"
#include "pkg/qredis/parallel.h"
#include "pkg/qredis/redis_error.h"
#include "pkg/qredis/redis_metrics.h"

namespace tav::qredis {

namespace {

// A slot map older than this is loaded again in the background at the next command, so that a
// change the client never bumped into (a node added, a failover) is still noticed.
constexpr auto kRefreshEvery = std::chrono::seconds(10);
// Pause before retrying after TRYAGAIN or CLUSTERDOWN: the cluster needs a moment to settle.
constexpr auto kSettlePause = std::chrono::milliseconds(50);

// Cuts at the last colon, so a host that itself contains colons stays whole: "::1:7000" gives
// "::1".
std::string_view HostOf(std::string_view address) {
  size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: toupper is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Commands that act on the node they reach rather than on a key, and so must go to every master.
// Case does not matter: "script load" matches, while "SCRIPT EXISTS" is routed like any keyless
// command.
bool IsBroadcast(const Command& c) {
  std::string name = Upper(c.Name());
  if (name == "FLUSHDB" || name == "FLUSHALL") return true;
  if (name == "SCRIPT" && c.args.size() > 1) {
    std::string sub = Upper(c.args[1]);
    return sub == "LOAD" || sub == "FLUSH";
  }
  return false;
}

// Time-outs are left out, so Exec returns them at once instead of sending the commands again.
bool Retryable(const errors::Error& err) { return IsConnError(err) && !IsTimeout(err); }

// Without a deadline nothing expires.
bool Expired(Deadline deadline) { return deadline && *deadline <= std::chrono::steady_clock::now(); }

struct Shard {
  std::string master;
  std::vector<std::string> replicas;
};

// Reads host and port from the front of a node entry and ignores what follows. With from_address
// "node-a:7000", an entry of "" and 7001 gives "node-a:7001".
errors::Result<std::string> NodeAddress(const Reply& node, std::string_view from_address) {
  if (!node.IsArray() || node.Elements().size() < 2) return errors::Fail("redis: bad node in CLUSTER SLOTS");
  auto host = node.Elements()[0].AsString();
  auto port = node.Elements()[1].AsInteger();
  if (!host || !port) return errors::Fail("redis: bad node in CLUSTER SLOTS");
  // A node that does not know its own address reports an empty host: it is the one we asked.
  std::string h = host->empty() ? std::string(HostOf(from_address)) : *host;
  return fmt::format("{}:{}", h, *port);
}

std::string_view RedirectLabel(Redirect::Kind kind) {
  switch (kind) {
    case Redirect::Kind::kMoved:
      return "moved";
    case Redirect::Kind::kAsk:
      return "ask";
    case Redirect::Kind::kTryAgain:
      return "tryagain";
    case Redirect::Kind::kClusterDown:
      return "clusterdown";
    case Redirect::Kind::kNone:
      break;
  }
  return "none";
}

}  // namespace

// Reads an error text such as "MOVED 3999 node-b:7001": the word up to the first space picks the
// kind, then come slot and address. Text that does not fit returns the Redirect as it was
// constructed, and kind is set only after slot and address have passed their checks.
Redirect ParseRedirect(std::string_view text, std::string_view from_address) {
  Redirect r;
  auto word_end = text.find(' ');
  std::string_view word = text.substr(0, word_end);
  if (word == "TRYAGAIN") {
    r.kind = Redirect::Kind::kTryAgain;
    return r;
  }
  if (word == "CLUSTERDOWN") {
    r.kind = Redirect::Kind::kClusterDown;
    return r;
  }
  if (word != "MOVED" && word != "ASK") return r;
  if (word_end == std::string_view::npos) return r;
  std::string_view rest = text.substr(word_end + 1);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return r;
  int slot = -1;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, slot);
  // The number must fill the whole field ("12x" is refused) and lie in the slot range, because
  // LearnMoved uses it as an index unchecked.
  if (ec != std::errc() || end != rest.data() + space || slot < 0 || slot >= kSlotCount) return r;
  std::string_view address = rest.substr(space + 1);
  if (address.empty() || address.find(':') == std::string_view::npos) return r;
  r.kind = word == "MOVED" ? Redirect::Kind::kMoved : Redirect::Kind::kAsk;
  r.slot = slot;
  // An empty host means the node that answered: ":7001" from "node-a:7000" becomes "node-a:7001".
  r.address = address.front() == ':' ? std::string(HostOf(from_address)) + std::string(address)
                                     : std::string(address);
  return r;
}

// Everything the router's coroutines share. The two mutexes are never held together, nor across a
// co_await: methods copy what they need under the lock and wait after releasing it.
struct ClusterRouter::State : std::enable_shared_from_this<ClusterRouter::State> {
  State(asio::any_io_executor e, ClusterOptions o) : ex(std::move(e)), opts(std::move(o)) {
    opts.retries = std::max(0, opts.retries);
    // Sized before the first load, so that Route can index any slot at any time.
    slot_owner.resize(kSlotCount);
  }

  asio::any_io_executor ex;
  ClusterOptions opts;

  // Guards nodes and closed.
  std::mutex nodes_mu;
  std::map<std::string, std::shared_ptr<NodeRouter>> nodes;
  bool closed = false;

  // Guards the slot map: slot_owner, shards and loaded_at.
  std::shared_mutex map_mu;
  std::vector<std::string> slot_owner;  // address of the master of each slot; empty: unknown
  std::vector<Shard> shards;
  std::chrono::steady_clock::time_point loaded_at{};

  // Keeps background refreshes to one at a time; direct calls of Refresh are not held back by it.
  std::atomic<bool> refreshing{false};
  // Atomic because Route advances it while holding map_mu only in shared mode.
  std::atomic<size_t> next_master{0};

  // Finds or makes the router of an address. Entries stay until Close, even when the node drops
  // out of the slot map.
  errors::Result<std::shared_ptr<NodeRouter>> Node(const std::string& address) {
    std::lock_guard lock(nodes_mu);
    // Checked under the same lock Close takes, so no router can be added after Close has emptied
    // the map.
    if (closed) return errors::Fail(ConnError("redis: client is closed"));
    auto& node = nodes[address];
    if (!node) {
      ConnOptions conn{address, opts.username, opts.password, 0, opts.timeout};
      // Retries are this router's business: after a failure the slot may have moved elsewhere.
      node = std::make_shared<NodeRouter>(ex, conn, opts.pool_size, 0);
    }
    return node;
  }

  std::vector<std::string> Masters() {
    std::shared_lock lock(map_mu);
    std::vector<std::string> out;
    for (const Shard& s : shards) out.push_back(s.master);
    return out;
  }

  // The master serving the command's key; for a keyless command, the masters in turn.
  std::string Route(const Command& c) {
    std::shared_lock lock(map_mu);
    // A key whose slot has no known owner falls through to the masters in turn; a node that does
    // not serve the slot answers with an error that Exec can act on.
    if (auto key = c.Key()) {
      const std::string& owner = slot_owner[KeySlot(*key)];
      if (!owner.empty()) return owner;
    }
    // The empty address tells Exec that no master is known.
    if (shards.empty()) return {};
    // With three masters, counts 0, 1, 2, 3 pick masters 0, 1, 2, 0.
    return shards[next_master++ % shards.size()].master;
  }

  // Corrects one slot only. shards and loaded_at stay as they are, so the map does not count as
  // fresh because of it.
  void LearnMoved(int slot, const std::string& address) {
    std::unique_lock lock(map_mu);
    slot_owner[static_cast<size_t>(slot)] = address;
  }

  // loaded_at moves only when a map is installed, so after a failed refresh the map stays stale
  // and the next command starts another.
  bool Stale() {
    std::shared_lock lock(map_mu);
    return shards.empty() || std::chrono::steady_clock::now() - loaded_at > kRefreshEvery;
  }

  void RefreshInBackground() {
    // exchange tests and sets in one step, so of several callers at once just one starts the
    // refresh.
    if (refreshing.exchange(true)) return;
    asio::co_spawn(
        ex,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          // The result is dropped: on failure the old map stays in use.
          co_await self->Refresh();
          self->refreshing = false;
        },
        asio::detached);
  }

  // Asks one node after another until one gives a map that Install accepts; otherwise returns the
  // last failure.
  asio::awaitable<errors::Error> Refresh() {
    std::vector<std::string> candidates;
    {
      std::shared_lock lock(map_mu);
      for (const Shard& s : shards) {
        candidates.push_back(s.master);
        candidates.insert(candidates.end(), s.replicas.begin(), s.replicas.end());
      }
    }
    // Seeds come last, as the way back in when none of the nodes in the map answers.
    candidates.insert(candidates.end(), opts.seeds.begin(), opts.seeds.end());
    std::set<std::string> tried;
    errors::Error last = ConnError("redis: no cluster node to ask for the slot map");
    for (const std::string& address : candidates) {
      if (!tried.insert(address).second) continue;
      auto node = Node(address);
      // Node fails only once the router is closed, so trying further addresses is pointless.
      if (!node) co_return node.error();
      std::vector<Command> cmds;
      cmds.push_back(KeylessCommand({"CLUSTER", "SLOTS"}));
      auto replies = co_await (*node)->Exec(std::move(cmds), std::nullopt);
      if (!replies) {
        last = replies.error();
        continue;
      }
      if (auto err = Install(replies->front(), address)) {
        last = err;
        continue;
      }
      co_return errors::Error();
    }
    co_return last;
  }

  // Builds the new map aside and checks all of it before touching the shared one, so a bad reply
  // leaves the old map whole. Each range holds start, end, master, then replicas.
  errors::Error Install(const Reply& reply, const std::string& from) {
    if (reply.IsError()) return reply.AsError();
    if (!reply.IsArray() || reply.Elements().empty()) {
      return errors::Error::New("redis: CLUSTER SLOTS gave no slots");
    }
    std::vector<std::string> owner(kSlotCount);
    std::vector<Shard> found;
    // Master address to position in found. A master may own several ranges: 0-99 and 200-299 on
    // one node give one Shard, not two.
    std::map<std::string, size_t> index;
    for (const Reply& range : reply.Elements()) {
      if (!range.IsArray() || range.Elements().size() < 3) {
        return errors::Error::New("redis: bad range in CLUSTER SLOTS");
      }
      const auto& el = range.Elements();
      auto start = el[0].AsInteger();
      auto end = el[1].AsInteger();
      // Both ends are inclusive. The check also keeps the writes to owner within its bounds.
      if (!start || !end || *start < 0 || *end >= kSlotCount || *start > *end) {
        return errors::Error::New("redis: bad range in CLUSTER SLOTS");
      }
      auto master = NodeAddress(el[2], from);
      if (!master) return master.error();
      for (int64_t s = *start; s <= *end; ++s) owner[static_cast<size_t>(s)] = *master;
      auto [it, fresh] = index.emplace(*master, found.size());
      if (fresh) found.push_back(Shard{*master, {}});
      Shard& shard = found[it->second];
      for (size_t i = 3; i < el.size(); ++i) {
        auto replica = NodeAddress(el[i], from);
        if (!replica) return replica.error();
        // Replicas are listed again with each range of their master, so repeats are skipped.
        if (std::find(shard.replicas.begin(), shard.replicas.end(), *replica) == shard.replicas.end()) {
          shard.replicas.push_back(*replica);
        }
      }
    }
    std::unique_lock lock(map_mu);
    slot_owner = std::move(owner);
    shards = std::move(found);
    loaded_at = std::chrono::steady_clock::now();
    return {};
  }

  // A command of every shard on every master: the first error, else the first master's reply.
  asio::awaitable<errors::Result<Reply>> Broadcast(const Command& c, Deadline deadline) {
    std::vector<asio::awaitable<errors::Result<std::vector<Reply>>>> tasks;
    for (const std::string& address : Masters()) {
      auto node = Node(address);
      if (!node) co_return errors::Fail(node.error());
      std::vector<Command> one{c};
      tasks.push_back((*node)->Exec(std::move(one), deadline));
    }
    if (tasks.empty()) co_return errors::Fail(ConnError("redis: no cluster master known"));
    auto results = co_await RunAll(std::move(tasks));
    std::optional<Reply> first;
    for (auto& r : results) {
      if (!r) co_return errors::Fail(r.error());
      // One master's refusal becomes the reply for the whole command; nothing is undone on the
      // others.
      if (r->front().IsError()) co_return r->front();
      if (!first) first = r->front();
    }
    co_return *first;
  }

  // One command still to be answered. index points into the caller's batch and its replies, so it
  // stays valid through regrouping and retries.
  struct Item {
    size_t index;
    std::string address;  // empty: route by the slot map
    bool asking = false;
  };

  // Runs in rounds: group the pending commands by node, send, sort the replies into finished and
  // to be sent again, repeat. An error reply from a node is a normal result at its command's
  // index; the call itself fails when a node cannot be used or no master is known.
  asio::awaitable<errors::Result<std::vector<Reply>>> Exec(std::vector<Command> cmds, Deadline deadline) {
    std::vector<Reply> replies(cmds.size());
    std::vector<Item> pending;
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (IsBroadcast(cmds[i])) {
        auto r = co_await Broadcast(cmds[i], deadline);
        if (!r) co_return errors::Fail(r.error());
        replies[i] = std::move(*r);
      } else {
        pending.push_back(Item{i, {}, false});
      }
    }
    if (pending.empty()) co_return replies;
    if (Stale()) {
      bool empty;
      {
        std::shared_lock lock(map_mu);
        empty = shards.empty();
      }
      // Without a map nothing can be routed, so the first load is awaited. An old map is good
      // enough to go on with, since a wrong guess comes back as MOVED.
      if (empty) {
        if (auto err = co_await Refresh()) co_return errors::Fail(err);
      } else {
        RefreshInBackground();
      }
    }

    for (int attempt = 0;; ++attempt) {
      // Group by node, keeping the caller's order inside each group.
      std::vector<std::string> order;
      std::map<std::string, std::vector<Item>> groups;
      for (Item& item : pending) {
        // An address set by a redirect is kept; only items without one go through the slot map.
        if (item.address.empty()) item.address = Route(cmds[item.index]);
        if (item.address.empty()) co_return errors::Fail(ConnError("redis: no cluster master known"));
        auto [it, fresh] = groups.try_emplace(item.address);
        // order lists nodes as first met, and tasks and results follow it, so index g means the
        // same node in each. Commands 0, 1, 2 for A, B, A give order A, B with groups A: 0, 2 and
        // B: 1.
        if (fresh) order.push_back(item.address);
        it->second.push_back(item);
      }
      std::vector<asio::awaitable<errors::Result<std::vector<Reply>>>> tasks;
      for (const std::string& address : order) {
        auto node = Node(address);
        if (!node) co_return errors::Fail(node.error());
        std::vector<Command> part;
        for (const Item& item : groups[address]) {
          // ASKING holds only for the next command on the connection, so it must stand directly
          // before its own.
          if (item.asking) part.push_back(KeylessCommand({"ASKING"}));
          part.push_back(cmds[item.index]);
        }
        tasks.push_back((*node)->Exec(std::move(part), deadline));
      }
      auto results = co_await RunAll(std::move(tasks));

      // attempt counts from 0: with retries at 2 there are at most three rounds.
      bool can_retry = attempt < opts.retries && !Expired(deadline);
      bool reload = false;
      bool settle = false;
      std::vector<Item> again;
      for (size_t g = 0; g < order.size(); ++g) {
        const std::string& address = order[g];
        auto& result = results[g];
        const auto& items = groups[address];
        if (!result) {
          if (!can_retry || !Retryable(result.error())) co_return errors::Fail(result.error());
          // The node may be gone for good (failed over): ask the cluster where the slots are now.
          reload = true;
          for (const Item& item : items) again.push_back(Item{item.index, {}, false});
          continue;
        }
        size_t at = 0;
        for (const Item& item : items) {
          // A group of x and an asking y is sent as x, ASKING, y; the replies are 0, 1, 2 and y's
          // is number 2.
          if (item.asking) ++at;  // ASKING's own OK
          Reply& reply = (*result)[at++];
          if (reply.IsError()) {
            Redirect redirect = ParseRedirect(reply.Str(), address);
            if (redirect.kind != Redirect::Kind::kNone) CountRedirect(RedirectLabel(redirect.kind));
            switch (redirect.kind) {
              case Redirect::Kind::kMoved:
                // Learned even when no retry is left, so that later calls go to the right node.
                LearnMoved(redirect.slot, redirect.address);
                RefreshInBackground();
                if (can_retry) {
                  again.push_back(Item{item.index, redirect.address, false});
                  // Goes on to the next item, leaving this reply unstored. A break instead falls
                  // to the store below, so with no retries left the caller receives the redirect
                  // error itself.
                  continue;
                }
                break;
              case Redirect::Kind::kAsk:
                if (can_retry) {
                  // Holds for this one command; the map is left alone because the slot still
                  // belongs to the old node while it is being moved.
                  again.push_back(Item{item.index, redirect.address, true});
                  continue;
                }
                break;
              case Redirect::Kind::kTryAgain:
              case Redirect::Kind::kClusterDown:
                if (can_retry) {
                  settle = true;
                  again.push_back(Item{item.index, {}, false});
                  continue;
                }
                break;
              case Redirect::Kind::kNone:
                break;
            }
          }
          replies[item.index] = std::move(reply);
        }
      }
      if (again.empty()) co_return replies;
      if (reload) {
        // A connection failure here is tolerated: the next round goes by the old map and uses up
        // one more attempt. Other errors end the call.
        if (auto err = co_await Refresh(); err && !Retryable(err)) co_return errors::Fail(err);
      }
      if (settle) {
        // One pause for the round, however many commands asked for it.
        asio::steady_timer pause(co_await asio::this_coro::executor, kSettlePause);
        co_await pause.async_wait(asio::use_awaitable);
      }
      // Items were collected node by node, for example 0, 2, 1. Sorting restores the caller's
      // order, which the next grouping relies on to keep commands for one node in sequence.
      std::sort(again.begin(), again.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
      pending = std::move(again);
    }
  }
};

ClusterRouter::ClusterRouter(asio::any_io_executor ex, ClusterOptions opts)
    : state_(std::make_shared<State>(std::move(ex), std::move(opts))) {}

ClusterRouter::~ClusterRouter() { Close(); }

asio::awaitable<errors::Result<std::vector<Reply>>> ClusterRouter::Exec(std::vector<Command> cmds,
                                                                        Deadline deadline) {
  auto state = state_;  // a background refresh may outlive this call; the state outlives both
  co_return co_await state->Exec(std::move(cmds), deadline);
}

asio::awaitable<errors::Error> ClusterRouter::Refresh() {
  auto state = state_;
  co_return co_await state->Refresh();
}

// Covers masters only, one after another, and does nothing while no slot map is loaded.
asio::awaitable<void> ClusterRouter::Warm(int n) {
  auto state = state_;
  for (const std::string& address : state->Masters()) {
    auto node = state->Node(address);
    if (!node) co_return;
    co_await (*node)->Warm(n);
  }
}

void ClusterRouter::Close() {
  std::map<std::string, std::shared_ptr<NodeRouter>> nodes;
  {
    std::lock_guard lock(state_->nodes_mu);
    state_->closed = true;
    // Taken out under the lock and closed after it, so closing does not hold up callers of Node. A
    // second Close finds an empty map; calls still running get "client is closed" when they next
    // ask for a node.
    nodes.swap(state_->nodes);
  }
  for (auto& [address, node] : nodes) node->Close();
}

asio::awaitable<std::vector<std::shared_ptr<Router>>> ClusterRouter::ScanNodes() {
  auto state = state_;
  // The result is not checked: if the refresh fails, the map already held is used, and with none
  // the list is empty.
  if (state->Stale()) co_await state->Refresh();
  std::vector<std::string> addresses;
  {
    std::shared_lock lock(state->map_mu);
    for (const Shard& s : state->shards) {
      addresses.push_back(s.master);
      addresses.insert(addresses.end(), s.replicas.begin(), s.replicas.end());
    }
  }
  std::vector<std::shared_ptr<Router>> out;
  for (const std::string& address : addresses) {
    auto node = state->Node(address);
    // Node fails only after Close, so a closed router gives an empty list rather than an error.
    if (node) out.push_back(*node);
  }
  co_return out;
}

}  // namespace tav::qredis
