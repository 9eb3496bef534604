/*
 * Takes in OBS's RTMP connections and runs the outputs of each input. serve() gives an accepted
 * connection a thread in handle(), which does the handshake, opens the input, pumps its media and
 * closes it; launch() starts a Sender task for each output, and retire() takes it off the list
 * when it ends. connsMu_ guards the list of connections and its flags, while mu_ guards senders,
 * live inputs and their counts; the two are taken one after the other, not nested. Calls into a
 * Sender that may run callbacks or wait are made on a copy of the list, with mu_ free.
 */
#include "relay/server.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "platform/peer_user.h"
#include "relay/timings.h"
#include "rtmp/conn.h"
#include "rtmp/server_conn.h"

namespace lagwell::relay {
namespace {

// Lets the server close a connection that a ServerConn owns.
class SharedConn final : public rtmp::Conn {
 public:
  // The ServerConn wants sole ownership, yet conns_ needs a handle too. Both share the connection
  // through this wrapper, so makeRoom(), shutdown() and the destructor can close it while handle()
  // is still reading.
  explicit SharedConn(std::shared_ptr<rtmp::Conn> c) : c_(std::move(c)) {}
  rtmp::IoResult read(std::span<uint8_t> buf) override { return c_->read(buf); }
  rtmp::IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) override { return c_->readv(first, spare); }
  void expect(size_t bytes) override { c_->expect(bytes); }
  rtmp::IoResult write(std::span<const uint8_t> buf) override { return c_->write(buf); }
  rtmp::IoResult writev(std::span<const std::span<const uint8_t>> parts) override { return c_->writev(parts); }
  void close() override { c_->close(); }
  void setReadDeadline(rtmp::Deadline d) override { c_->setReadDeadline(d); }
  void setWriteDeadline(rtmp::Deadline d) override { c_->setWriteDeadline(d); }
  std::string remoteAddress() const override { return c_->remoteAddress(); }

 private:
  std::shared_ptr<rtmp::Conn> c_;
};

// Items in brackets, spaced: "[a b c]", as the log line of a publish shows them.
std::string bracketedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i != 0 ? " " : "") + items[i];
  return out + "]";
}

// The names of the key's options ("?a=1&b" gives a and b).
std::vector<std::string> optionNames(const std::string& key) {
  std::vector<std::string> out;
  const auto q = key.find('?');
  if (q == std::string::npos) return out;
  for (const std::string_view item : queryItems(std::string_view(key).substr(q + 1))) {
    // Values are cut off, so the log shows which options came but not what they hold. An item
    // without "=" gives npos, and substr() then keeps all of it.
    out.emplace_back(escapeForLog(item.substr(0, item.find('='))));
  }
  return out;
}

// An output that takes track 0 only, because its platform takes one track.
bool mainOnly(const OutputRequest& r) {
  // A request that names no platform isn't limited and gets every track, like Twitch.
  return !r.split && !r.vertical && !r.horizontal && !r.platform.empty() && r.platform != "twitch";
}

std::string sendsWhat(const OutputRequest& r) {
  if (r.vertical) return "the vertical video (picked by shape)";
  if (r.split) return fmt::format("video track {}", r.track);
  if (mainOnly(r)) return "video track 0 and audio track 0 (only Twitch takes several)";
  return "everything";
}

}  // namespace

// The statistics task starts in the body, when the members it reads have all been built.
Server::Server(Options o)
    : o_(std::move(o)),
      refused_(5, std::chrono::seconds(10), "connections ended before publishing"),
      publishes_(5, std::chrono::seconds(10), "publish attempts"),
      shortages_(1, std::chrono::seconds(60), "descriptor shortages") {
  (void)tasks_.start("output statistics", [this](const Context& ctx) { logStats(ctx); });
}

void Server::logStats(const Context& ctx) {
  while (!ctx.waitFor(o_.timings.statsEvery)) {
    std::vector<std::shared_ptr<Sender>> list;
    {
      MutexLock lock(mu_);
      for (const auto& s : senders_) {
        if (!s->removed) list.push_back(s);
      }
    }
    // Called on a copy because logStats() runs each sender's ready callback, which takes the
    // settings lock; mu_ must be free by then.
    for (const auto& s : list) s->logStats();
  }
}

// The order matters: statistics end first, then stopping_ keeps new connections out, then the
// sockets close so that blocked reads return. Senders are cancelled before the joins, because a
// connection's thread waits in closeInput() until its senders have ended, which could otherwise
// take the whole delay.
Server::~Server() {
  (void)tasks_.stop(std::nullopt);
  std::list<Connection> conns;
  {
    MutexLock lock(connsMu_);
    stopping_ = true;
    for (auto& c : conns_) {
      if (c.c) c.c->close();
    }
    // The list is moved out so that the joins run without connsMu_, which the threads still need
    // on their way out. Swapping a std::list leaves its elements in place, so the references those
    // threads hold stay good.
    conns.swap(conns_);
  }
  {
    MutexLock lock(mu_);
    for (auto& s : senders_) s->cancel();
  }
  for (auto& c : conns) c.t.join();
}

// Cancels the outputs and waits for them, with one limit for all together: with 5 s and a first
// sender that takes 4 s, the next has 1 s left. Returns false if one was still ending; the threads
// themselves are joined in the destructor.
bool Server::shutdown(Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const bool delayed = o_.ctrl->plan().delay > Duration::zero();
  std::vector<std::shared_ptr<Sender>> all;
  auto cancelAll = [&] {
    std::vector<std::shared_ptr<Sender>> now;
    {
      MutexLock lock(mu_);
      now = senders_;
    }
    for (auto& s : now) {
      // The second pass meets the senders of the first one again and must neither log nor cancel
      // them twice.
      if (std::find(all.begin(), all.end(), s) != all.end()) continue;
      if (delayed) {
        if (const Duration held = s->cur().lag(MonoClock::now()); held > Duration::zero()) {
          logf("{}: {} held in the delay not sent", s->name, formatSeconds(held));
        }
      }
      s->cancel();
      all.push_back(s);
    }
  };
  cancelAll();
  {
    MutexLock lock(connsMu_);
    stopping_ = true;
    for (auto& c : conns_) {
      if (c.c) c.c->close();  // a finished connection has let its socket go
    }
  }
  // A sender launched while the connections closed.
  cancelAll();
  bool ended = true;
  for (auto& s : all) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !s->done.waitFor(left)) {
      logf("{}: still ending after {}", s->name, formatSeconds(limit));
      ended = false;
    }
  }
  return ended;
}

// Runs until accept() fails, and returns that error. Each turn joins the finished threads, makes
// room and starts a thread for the new connection.
lagwell::Status Server::serve(platform::TcpListener& l) {
  const auto onShortage = [&](const Error& why) {
    shortages_.log(fmt::format("rtmp {}: {}; connections wait until descriptors free up", l.address(), why.message()));
    // One that hasn't published yet gives its descriptor back.
    MutexLock lock(connsMu_);
    size_t waiting = 0;
    for (const auto& e : conns_) waiting += e.c && !e.published && !e.dropped;
    // Closes one waiting connection, the oldest: with 3 waiting it keeps 2. The test for 0 keeps
    // the unsigned subtraction from wrapping round.
    makeRoom(waiting == 0 ? 0 : waiting - 1);
  };
  for (;;) {
    auto fd = l.accept(onShortage);
    if (!fd) return fd.error();
    // Kept under its concrete type as well, since the peer check needs the socket handle that
    // rtmp::Conn doesn't offer.
    auto tcp = std::make_shared<rtmp::TcpConn>(std::move(*fd));
    std::shared_ptr<rtmp::Conn> c = tcp;
    MutexLock lock(connsMu_);
    // Connections that ended leave their thread to be joined here.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->finished.load()) {
        // Joining under connsMu_ can't deadlock: a thread sets finished after its last use of that
        // lock.
        it->t.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping_) {
      c->close();
      // Goes back to accept(), so the loop still ends only when the listener does.
      continue;
    }
    // Leaves room for the newcomer: with a maxWaiting of 8, at most 7 older ones stay. A limit of
    // 0 still lets the newest in.
    makeRoom(o_.maxWaiting == 0 ? 0 : o_.maxWaiting - 1);
    // The thread keeps a reference to this entry. That works because a std::list doesn't move its
    // elements, and because an entry is erased only after its thread has been joined.
    Connection& self = conns_.emplace_back();
    self.c = c;
    try {
      self.t = std::thread([this, c, tcp, &self]() mutable {
        const std::string remote = c->remoteAddress();
        if (auto st = handle(std::make_unique<SharedConn>(c), tcp->socket().handle(), self); !st) {
          // A connection closed by makeRoom() fails with whatever the closed socket reports, so
          // the flag is looked up to log the real reason.
          bool dropped = false;
          {
            MutexLock lock(connsMu_);
            dropped = self.dropped;
          }
          logRefused(remote, dropped ? "closed: newer connections came while too many waited without publishing"
                                     : st.error().message());
        }
        c->close();
        // The socket goes now, not when the next connection comes to join
        // this thread.
        {
          MutexLock lock(connsMu_);
          self.c.reset();
        }
        c.reset();
        // Must stay last: once it is set, serve() may join the thread and erase self.
        self.finished = true;
      });
    } catch (const std::system_error& e) {
      // Out of threads: this connection goes, the program and its stream stay.
      shortages_.log(fmt::format("rtmp {}: no thread for a new connection: {}", l.address(), e.what()));
      c->close();
      // The lock has been held since the entry was added, so the last entry is still this one.
      // Left in, it would have no thread to join.
      conns_.pop_back();
    }
  }
}

// Closes the connections that have waited longest until at most keep are left: with 5 waiting and
// a keep of 2, the first three go. The caller holds connsMu_. Closed entries stay listed until
// their threads end, and the dropped flag keeps them from being counted or closed again.
void Server::makeRoom(size_t keep) {
  size_t waiting = 0;
  for (const auto& e : conns_) waiting += e.c && !e.published && !e.dropped;
  // conns_ is in order of arrival.
  for (auto it = conns_.begin(); it != conns_.end() && waiting > keep; ++it) {
    if (!it->c || it->published || it->dropped) continue;
    it->dropped = true;
    it->c->close();
    --waiting;
  }
}

void Server::input(const std::string& name, int change) {
  MutexLock lock(mu_);
  // Counts connections, not names, because a reconnect can overlap the old one: the new one makes
  // it 2, the old one's end makes it 1, and the input still counts as connected.
  if ((inputs_[name] += change) <= 0) inputs_.erase(name);
}

bool Server::connected(const std::string& name) {
  MutexLock lock(mu_);
  const auto it = inputs_.find(name);
  return it != inputs_.end() && it->second > 0;
}

void Server::logRefused(const std::string& remote, const std::string& why) {
  refused_.log(fmt::format("{}: {}", remote, escapeForLog(why)));
}

// Gives the newest connection of an input; older ones under the same name may still be playing out
// their delay. The caller holds mu_.
std::shared_ptr<LiveInput> Server::current(const std::string& name) {
  const auto it = live_.find(name);
  if (it == live_.end() || it->second.empty()) return nullptr;
  return it->second.back();
}

// Moves the read deadline on from the arrival of the latest media, so a stream times out only
// after a full connectTimeout without any.
void Server::watchMedia(rtmp::Conn& c, MonoTime arrived) {
  c.setReadDeadline(arrived + std::chrono::duration_cast<MonoClock::duration>(o_.timings.connectTimeout));
}

// One OBS connection, from its first byte to the end of its stream.
lagwell::Status Server::handle(std::unique_ptr<rtmp::Conn> nc, const platform::Fd& socket, Connection& self) {
  rtmp::ServerConn sc(std::move(nc));
  // Nothing is looked up or opened for a client before its handshake and peer check have passed.
  if (auto st = accept(sc); !st) return st;
  if (auto st = checkPeer(socket); !st) return st;
  const Publishing pub = describe(sc);
  if (o_.inspectOnly) {
    markPublished(self);
    inspect(pub.name, sc);
    return {};
  }
  // An input that opened must go through closeInput(), which takes back its count and its place in
  // live_.
  auto li = openInput(sc, pub, self);
  if (!li) return li.error();
  const Error ended = ingest(sc, **li);
  closeInput(*li, ended);
  return {};
}

lagwell::Status Server::accept(rtmp::ServerConn& sc) {
  // The handshake and everything up to "publish" get the connect time-out: a
  // client that connects and sends nothing is not held for as long as it likes.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.timings.connectTimeout);
  // One fixed deadline covers all the steps below, so a client that sends a few bytes at a time
  // doesn't gain time by it.
  sc.rw->setReadDeadline(deadline);
  sc.rw->setWriteDeadline(deadline);
  if (auto st = sc.initialize(); !st) return Error::wrap("handshake", st.error());
  if (auto st = sc.acceptConn(); !st) return Error::wrap("connect", st.error());
  if (!sc.publish) return Error("only publishing is supported");
  return {};
}

lagwell::Status Server::checkPeer(const platform::Fd& socket) {
  // Whoever publishes streams under the user's stored keys: only the user's
  // own programs may.
  const auto who = platform::peerUser(socket);
  // Not being able to tell is treated as a refusal too.
  if (!who) return Error::wrap("refused: can't tell whose connection it is", who.error());
  if (*who == platform::PeerUser::Other)
    return Error("refused: the connection comes from another user of this computer");
  return {};
}

// Reads from the handshake what the client calls itself and its key. The key keeps its options,
// since they decide about Enhanced Broadcasting and go to the outputs callback along with it.
Server::Publishing Server::describe(const rtmp::ServerConn& sc) {
  Publishing pub;
  auto [path, key] = splitPath(sc.url.path);
  // The server path names the input in the log, the status and the settings:
  // text from the stream, escaped once here (an encoder's name is printable
  // and stays as it is).
  pub.name = escapeForLog(path);
  if (!sc.url.rawQuery.empty()) key += "?" + sc.url.rawQuery;
  pub.key = key;
  // maskKey() gets the part before the options only; their names are listed separately, without
  // values.
  const std::string bareKey = key.substr(0, key.find('?'));
  std::vector<std::string> codecs;
  if (sc.fourCcList) {
    for (const auto& v : sc.fourCcList->values) {
      // List entries that aren't strings are skipped.
      if (const auto* s = v.as<std::string>()) codecs.push_back(escapeForLog(*s));
    }
  }
  const bool told = publishes_.log(
      fmt::format("OBS connected: server path {}, stream key {}, key options {}, client {}, codecs {}", quote(pub.name),
                  maskKey(bareKey), bracketedList(optionNames(key)), quote(sc.flashVer), bracketedList(codecs)));
  pub.enhanced = key.find("clientConfigId=") != std::string::npos;
  // Tied to the line before, which is rate-limited, so that this one doesn't appear alone.
  if (pub.enhanced && told) logf("{}: Enhanced Broadcasting (several video tracks)", pub.name);
  return pub;
}

void Server::markPublished(Connection& self) {
  MutexLock lock(connsMu_);
  // From here on makeRoom() passes the connection over, however many others wait.
  self.published = true;
}

// The outputs are looked up before the publish is accepted, so a refused key never gets a yes.
// After the input is counted there is no failing return, so the caller can rely on closeInput() to
// undo everything.
Result<std::shared_ptr<LiveInput>> Server::openInput(rtmp::ServerConn& sc, const Publishing& pub, Connection& self) {
  const std::string& name = pub.name;
  // Read once and kept with the input, so switching test mode during a stream doesn't change what
  // this one does.
  const bool test = testMode.load();
  std::vector<OutputRequest> outputs;
  if (test) {
    logf("{}: test mode, nothing is sent to any platform", name);
  } else {
    auto r = o_.outputs(name, pub.key);
    if (!r) return r.error();
    outputs = std::move(*r);
  }
  if (auto st = sc.acceptAction(); !st) return Error::wrap("publish", st.error());
  markPublished(self);
  // An input that sends no media for the connect time-out is over: held
  // open, it would keep the program from quitting and the outputs waiting.
  watchMedia(*sc.rw, MonoClock::now());
  // The deadline set in accept() would otherwise pass while the stream runs.
  sc.rw->setWriteDeadline(std::nullopt);

  auto li = std::make_shared<LiveInput>();
  li->ss = newSession(name, test);
  li->enhanced = pub.enhanced;
  li->test = test;
  li->key = pub.key;
  input(name, +1);
  {
    MutexLock lock(mu_);
    live_[name].push_back(li);
  }
  for (const OutputRequest& r : outputs) {
    // One output that can't start is logged and doesn't hold up the others or the input.
    if (auto s = launch(li, false, r); !s) logf("{}: {}", name, s.error().message());
  }
  return li;
}

std::shared_ptr<Session> Server::newSession(const std::string& name, bool test) {
  Controller* ctrl = o_.ctrl;
  Buffer::Options bo;
  bo.st = o_.storage;
  // Both callbacks ask the controller each time they run, so a delay changed in mid-stream takes
  // effect on the open buffer.
  bo.delayed = [ctrl] { return ctrl->plan().delay > Duration::zero(); };
  bo.maxLag = [ctrl, t = o_.timings] {
    const Plan p = ctrl->plan();
    // One lagSlack beyond the limit in Sender::watch(): with a delay of 20 s, a length of 30 s, a
    // lagMin of 10 s and a slack of 5 s it is 40 s against 35 s, so a slow sender on this
    // controller is reconnected first.
    return std::max({p.delay, p.length, t.lagMin}) + 2 * t.lagSlack;
  };
  auto buf = std::make_shared<Buffer>(bo);
  Session::LayoutFn onLayout;
  if (o_.onLayout) onLayout = [fn = o_.onLayout, name](std::vector<TrackInfo> tracks) { fn(name, tracks); };
  return std::make_shared<Session>(name, buf, test, onLayout, o_.slates);
}

// Runs until the stream is over and returns why, so there is an Error after a normal end as well.
// The callback renews the read deadline with the arrival of media.
Error Server::ingest(rtmp::ServerConn& sc, LiveInput& li) {
  rtmp::Conn& rw = *sc.rw;
  const Error ended = li.ss->ingest(sc.readWriter(), [this, &rw](MonoTime arrived) { watchMedia(rw, arrived); });
  if (ended.is(std::errc::timed_out)) {
    logf("{}: OBS sent no media for {}: ending this input", li.ss->name, formatSeconds(o_.timings.connectTimeout));
  }
  return ended;
}

// Winds an input down in the order its users need: no new outputs, then the end of the buffer,
// then a wait without limit for the senders to play out the delay, and last the token, the count
// and the buffer itself.
void Server::closeInput(const std::shared_ptr<LiveInput>& li, const Error& ended) {
  Session& ss = *li->ss;
  const std::string& name = ss.name;
  ss.decide();
  {
    MutexLock lock(mu_);
    // Set under the lock that launch() holds while it checks it, so no sender can be added to this
    // input afterwards.
    li->closed = true;
    if (const auto it = live_.find(name); it != live_.end()) {
      std::erase(it->second, li);
      // Empty lists are removed, which inputs() and anyInput() rely on.
      if (it->second.empty()) live_.erase(it);
    }
  }
  ss.buf->close();
  if (li->test) {
    bool was = true;
    // If several test inputs end together, only the one that flips the flag logs it.
    if (testMode.compare_exchange_strong(was, false)) {
      logf("{}: test over, test mode off: the next stream goes to the platforms", name);
    }
  }
  // The outputs play out what they still hold; nothing cancels them here.
  (void)li->senders.stop(std::nullopt);
  logf("{}: OBS done after {} ({})", name, formatSeconds(MonoClock::now() - ss.startedAt),
       escapeForLog(ended.message()));
  li->ctx.cancel();
  // Taken back only after the senders have ended, so an output that yields to this input waits
  // until its delayed part has gone out.
  input(name, -1);
  ss.buf->shutdown();
}

// Counts what arrives for a set time and starts no outputs. The publish is accepted as usual, or
// the client wouldn't send.
void Server::inspect(const std::string& name, rtmp::ServerConn& sc) {
  if (auto st = sc.acceptAction(); !st) {
    logf("{}: {}", name, escapeForLog(Error::wrap("publish", st.error()).message()));
    return;
  }
  sc.rw->setWriteDeadline(std::nullopt);
  int64_t packets = 0, video = 0, audio = 0, bytes = 0;
  const auto until = std::chrono::steady_clock::now() + o_.timings.inspectFor;
  for (;;) {
    // The same end point each time, so a silent client can't stretch the window.
    sc.rw->setReadDeadline(until);
    auto m = sc.readWriter().read();
    if (!m) break;
    const auto* media = std::get_if<rtmp::RawMedia>(&*m);
    if (media == nullptr) continue;
    ++packets;
    video += media->type == rtmp::kTypeVideo;
    audio += media->type == rtmp::kTypeAudio;
    bytes += static_cast<int64_t>(media->body.size());
    if (std::chrono::steady_clock::now() >= until) break;
  }
  const double secs = std::chrono::duration<double>(o_.timings.inspectFor).count();
  // Bytes to megabits a second: 7,500,000 bytes over a 10 s window give 6.0.
  logf("inspect {}: {} packets ({} video, {} audio), about {:.1f} Mb/s. Nothing was forwarded.", quote(name), packets,
       video, audio, static_cast<double>(bytes) * 8 / secs / 1e6);
}

// Turns a request into a sender's settings. launch() calls it with mu_ held, so nothing here may
// call the yield callback, which takes mu_ through connected().
std::shared_ptr<Sender> Server::newSender(const std::shared_ptr<LiveInput>& li, const OutputRequest& r, bool late) {
  const auto& ss = li->ss;
  Sender::Config c;
  c.request = r;
  c.input = ss->name;
  // An output named like its input carries the plain name; for others, an input "live" and an
  // output "archive" give "live/archive". start() tells the two kinds apart by the slash.
  c.name = r.name == ss->name ? ss->name : ss->name + "/" + r.name;
  const bool one = mainOnly(r);
  if (r.vertical || r.horizontal) {
    // No track until Sender::pickTrack() has found the one with the right shape.
    c.track = kTrackNone;
  } else if (r.split) {
    c.track = r.track;
  } else if (one) {
    c.track = 0;
  } else {
    c.track = kTrackAll;
  }
  // True for every output that carries a single video track, however that track is chosen.
  c.split = r.split || r.vertical || r.horizontal || one;
  c.mainOnly = one;
  if (!r.yieldTo.empty()) c.yield = [this, to = r.yieldTo] { return connected(to); };
  c.ctrl = o_.ctrl;
  // An output added in mid-stream counts as restarted from its first connection, since it doesn't
  // begin with the input.
  c.restarts = late ? 1 : 0;
  c.in = ss;
  // A child token: cancelling the input's reaches all its senders, while cancelling one sender
  // leaves the others alone.
  c.ctx = li->ctx.child();
  c.timings = o_.timings;
  return std::make_shared<Sender>(std::move(c));
}

// Registers a sender and starts its task. r is a copy because a bandwidth test changes it. late is
// set for outputs added after the input opened.
Result<std::shared_ptr<Sender>> Server::launch(const std::shared_ptr<LiveInput>& li, bool late, OutputRequest r) {
  if (r.platform == "twitch" && (o_.bandwidthTest || (o_.obsTest && o_.obsTest()))) r = withBandwidthTest(r);
  std::shared_ptr<Sender> s;
  {
    MutexLock lock(mu_);
    if (li->closed) return errorf("{} stopped sending", li->ss->name);
    // One session feeds a destination once. Removed senders don't count, so replaceOutput() can
    // start the new one even if the old one hasn't quite ended. Check and insertion share one
    // lock, so two calls at once can't both pass.
    for (const auto& other : senders_) {
      if (!other->removed && &other->in() == li->ss.get() && other->dest == r.name) {
        return errorf("{} already goes to {}", li->ss->name, r.name);
      }
    }
    s = newSender(li, r, late);
    senders_.push_back(s);
  }
  const std::string where =
      r.url ? fmt::format("{}://{}{}", r.url->scheme, r.url->host, r.url->path) : r.name + "'s saved server";
  logf("{}: sending {} to {} {} (delay {})", s->name, sendsWhat(r), where, r.manual ? "when you press Start" : "now",
       stateName(o_.ctrl->snapshot().state));

  const bool started = li->senders.start(s->name, [this, s](const Context&) {
    const MonoTime launched = MonoClock::now();
    const lagwell::Status st = s->egress();
    logf("{}: done after {}, packets in {} out {}{}", s->name, formatSeconds(MonoClock::now() - launched),
         s->in().inPackets.load(), s->status().outPackets,
         st.ok() ? std::string() : ", ended by: " + escapeForLog(st.error().message()));
    s->cancel();
    retire(s);
  });
  if (!started) {
    // The input ended meanwhile, or the system has no thread to give.
    retire(s);
    return errorf("{}: can't start sending to {}", li->ss->name, r.name);
  }
  return s;
}

// done is closed last: shutdown() and replaceOutput() wait for it and may go on at once, and by
// then the sender must be off the list. launch() also uses this to take back a sender whose task
// didn't start.
void Server::retire(const std::shared_ptr<Sender>& s) {
  s->closeCursor();
  {
    MutexLock lock(mu_);
    std::erase(senders_, s);
  }
  s->done.close();
}

lagwell::Status Server::addOutput(const std::string& input, const OutputRequest& r) {
  std::shared_ptr<LiveInput> li;
  {
    MutexLock lock(mu_);
    li = current(input);
    // Not an error: openInput() asks for the outputs afresh when the input next connects.
    if (!li) return {};
  }
  auto s = launch(li, true, r);
  if (!s) return s.error();
  return {};
}

// After a reconnect two senders can share a name, the older one still playing out its delay. The
// one on the input's newest connection wins; without such a one the first match does. The caller
// holds mu_.
std::shared_ptr<Sender> Server::find(const std::string& name) {
  std::shared_ptr<Sender> any;
  for (const auto& s : senders_) {
    if (s->removed || s->name != name) continue;
    if (const auto li = current(s->input); li && li->ss.get() == &s->in()) return s;
    if (!any) any = s;
  }
  return any;
}

lagwell::Status Server::start(const std::string& name) {
  std::shared_ptr<Sender> s;
  bool anyLive = false;
  {
    MutexLock lock(mu_);
    s = find(name);
    anyLive = !live_.empty();
  }
  if (s) {
    if (auto st = s->start(); !st) return st;
    logf("{}: Start pressed", name);
    return {};
  }
  // A name without a slash is an input's own output. If other inputs are live, OBS is streaming
  // but not sending this one, which needs other advice than "start streaming".
  if (name.find('/') == std::string::npos && anyLive) {
    return errorf("OBS sends no {} output: give it another picture (e.g. Twitch vertical), or add a {} output in OBS",
                  name, name);
  }
  return errorf("{} isn't connected: start streaming in OBS first", name);
}

lagwell::Status Server::stop(const std::string& name) {
  std::shared_ptr<Sender> s;
  {
    MutexLock lock(mu_);
    s = find(name);
  }
  if (!s) return errorf("{} isn't connected", name);
  // The sender stays listed and keeps its task, so a later Start finds it again.
  s->stop();
  logf("{}: Stop pressed", name);
  return {};
}

// Every match is checked before the first one is removed, so a refusal changes nothing.
lagwell::Status Server::removeOutput(const std::string& input, const std::string& dest) {
  std::vector<std::shared_ptr<Sender>> found;
  {
    MutexLock lock(mu_);
    for (const auto& s : senders_) {
      if (s->input == input && s->dest == dest && !s->removed) found.push_back(s);
    }
  }
  for (const auto& s : found) {
    // An output that is stopped, not set up, paused or marked failed can go without a Stop.
    if (s->on && s->ready() && !s->paused && !s->failed) return errorf("{} is sending: stop it first", s->name);
  }
  for (const auto& s : found) {
    s->removed = true;
    s->cancel();
  }
  return {};
}

// Ends the old publish before the new one starts, so that the platform doesn't get two at once.
// The wait is limited for each old sender; after that the new one starts regardless. Should the
// input close meanwhile, launch() reports it.
lagwell::Status Server::replaceOutput(const std::string& oldInput, const std::string& input, const OutputRequest& r) {
  std::vector<std::shared_ptr<Sender>> old;
  std::shared_ptr<LiveInput> li;
  {
    MutexLock lock(mu_);
    for (const auto& s : senders_) {
      if (s->input == oldInput && s->dest == r.name && !s->removed) old.push_back(s);
    }
    li = current(input);
  }
  bool wasOn = false;
  for (const auto& s : old) {
    if (s->on && s->up)
      logf("{}: picture changed while sending: ending this publish, then sending the new picture", s->name);
    wasOn = wasOn || s->on;
    // Marked before the cancel, so lists and look-ups skip the sender while it winds down.
    s->removed = true;
    s->cancel();
  }
  for (const auto& s : old) {
    if (!s->done.waitFor(o_.timings.swapWait())) {
      logf("{}: the old publish hasn't ended after {}, starting the new picture anyway", s->name,
           formatSeconds(o_.timings.swapWait()));
    }
  }
  if (!li) return {};
  OutputRequest nr = r;
  // An output that was sending, or trying to, goes on without a new press of Start.
  if (wasOn) nr.manual = false;
  auto s = launch(li, true, nr);
  if (!s) return s.error();
  return {};
}

std::optional<std::string> Server::streamKey(const std::string& input) {
  MutexLock lock(mu_);
  const auto li = current(input);
  // A test stream's key isn't given out.
  if (!li || li->test) return std::nullopt;
  return li->key;
}

std::vector<InputStatus> Server::inputs() {
  std::vector<std::shared_ptr<LiveInput>> lives;
  {
    MutexLock lock(mu_);
    // One entry for each name, its newest connection. back() needs a list that isn't empty, which
    // closeInput() sees to.
    for (const auto& [name, list] : live_) lives.push_back(list.back());
  }
  std::vector<InputStatus> out;
  const MonoTime now = MonoClock::now();
  for (const auto& li : lives) {
    InputStatus s;
    s.name = li->ss->name;
    s.inMbps = li->ss->inKbps / 1000;
    s.enhanced = li->enhanced;
    s.test = li->test;
    s.liveS = std::chrono::duration<double>(now - li->ss->startedAt).count();
    s.sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(li->ss->started.time_since_epoch()).count();
    s.tracks = li->ss->tracks();
    s.keyFrameS = std::chrono::duration<double>(li->ss->keyFrameInterval()).count();
    s.advice = li->ss->advice();
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const InputStatus& a, const InputStatus& b) { return a.name < b.name; });
  return out;
}

// Cuts through the controller first, then counts the packets for the log. Any result but Dumped is
// returned as it is, with nothing logged.
DumpResult Server::dump(Duration last, Rebuild rebuild, double rate) {
  DumpCut cut;
  const DumpResult r = o_.ctrl->dump(last, &cut, rebuild, rate);
  if (r != DumpResult::Dumped) return r;
  std::vector<std::shared_ptr<Buffer>> bufs;
  {
    MutexLock lock(mu_);
    for (const auto& [name, list] : live_) {
      // Older connections that are still playing out their delay are counted too.
      for (const auto& li : list) bufs.push_back(li->ss->buf);
    }
  }
  // What this press added to the stretches already cut.
  int64_t n = 0;
  for (const auto& b : bufs) {
    // The difference of the two counts is what lies inside the stretch. Parts cut by earlier
    // presses come off again: 3000 packets in the span with 1000 already dumped are logged as
    // 2000.
    n += b->countSince(cut.span.from) - b->countSince(cut.span.to);
    for (const DumpSpan& a : cut.absorbed) n -= b->countSince(a.from) - b->countSince(a.to);
  }
  logf("delay: dumped {} ({} packets)", formatSeconds(last), n);
  return r;
}

std::vector<SenderStatus> Server::status() {
  std::vector<std::shared_ptr<Sender>> list;
  {
    MutexLock lock(mu_);
    for (const auto& s : senders_) {
      if (!s->removed) list.push_back(s);
    }
  }
  std::vector<SenderStatus> out;
  // Outside mu_, because Sender::status() runs the ready callback.
  for (const auto& s : list) out.push_back(s->status());
  std::sort(out.begin(), out.end(), [](const SenderStatus& a, const SenderStatus& b) { return a.name < b.name; });
  return out;
}

bool Server::anyInput() {
  MutexLock lock(mu_);
  return !live_.empty();
}

bool Server::anyOutput() {
  MutexLock lock(mu_);
  return std::any_of(senders_.begin(), senders_.end(), [](const auto& s) { return !s->removed; });
}

// Several senders can serve one destination. The first by name is the fallback, and each later one
// on a live input replaces it: of a, b and c with b and c live, c is reported.
std::optional<SenderStatus> Server::statusOf(const std::string& destination) {
  std::shared_ptr<Sender> chosen;
  {
    MutexLock lock(mu_);
    std::vector<std::shared_ptr<Sender>> list;
    for (const auto& s : senders_) {
      if (!s->removed && s->dest == destination) list.push_back(s);
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    for (const auto& s : list) {
      if (chosen == nullptr || live_.contains(s->input)) chosen = s;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->status();
}

}  // namespace lagwell::relay
