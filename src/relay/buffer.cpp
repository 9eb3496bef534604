#include "relay/buffer.h"

#include <algorithm>

#include "base/log.h"

namespace lagwell::relay {
namespace {

// Audio and video carry their track; other messages are filed under the
// track they came with.
uint8_t trackOf(const RawMedia& m, uint8_t given) {
  return m.type == rtmp::kTypeAudio || m.type == rtmp::kTypeVideo ? messageTrack(m) : given;
}

uint8_t headerKind(const RawMedia& m) { return m.type == rtmp::kTypeVideo ? videoPacketType(m.body.span()) : 0; }

}  // namespace

Buffer::Buffer(Options opts) : opts_(std::move(opts)) {}

Buffer::~Buffer() { shutdown(); }

bool Buffer::wants(const Cursor& c, const Packet& p) const {
  if (c.track_ == kTrackAll) return true;
  if (c.track_ == kTrackNone) return false;
  if (p.msg.type == rtmp::kTypeAudio) return p.track == 0;
  if (p.msg.type == rtmp::kTypeVideo) return p.track == c.track_;
  return true;
}

int64_t Buffer::low(const Cursor& c) const { return c.pending_.empty() ? c.pos_ : c.pending_.front(); }

void Buffer::push(RawMedia msg, MonoTime arrived, Kind k, uint8_t track) {
  track = trackOf(msg, track);
  const auto n = static_cast<int64_t>(msg.body.size());
  bool drive = false;
  if (opts_.st != nullptr) {
    drive = opts_.st->toDrive(n, opts_.delayed ? opts_.delayed() : true);
    opts_.st->ramUsed += n;
  }

  MutexLock lock(mu_);
  const int64_t abs = end();
  std::shared_ptr<OnDisk> rec;
  if (drive) {
    if (!sp_) sp_ = Spool::newSpool(*opts_.st);
    rec = std::make_shared<OnDisk>();
    rec->b = this;
    rec->abs = abs;
    rec->n = n;
    disk_[abs] = rec;
  }
  items_.push_back(Packet{std::move(msg), arrived, k, track, rec != nullptr});
  bytes_ += n;
  if (k == Kind::Config) {
    keepHeader(items_.back());
    configAt_.push_back(abs);
  }
  if (opts_.maxLag) {
    floor(arrived - opts_.maxLag());
  } else {
    trim();
  }

  if (rec) {
    auto sp = sp_;
    lock.unlock();
    const bool queued = sp->offer(rec);
    if (!queued) opts_.st->overflow = true;
    lock.lock();
    if (!queued) {
      // It stays in RAM for good.
      rec->gone = true;
      if (auto it = disk_.find(abs); it != disk_.end() && it->second == rec) {
        disk_.erase(it);
        if (abs >= base_ && abs < end()) items_[static_cast<size_t>(abs - base_)].spooled = false;
      }
    }
  }
  // Noted under the lock and poked once it is let go; while held, at the
  // next pokeHeld(). No push happens inside a poke.
  waiting(toWake_);
  lock.unlock();
  if (!holding_) pokeHeld();
}

void Buffer::hold(bool on) {
  if (!on) pokeHeld();
  holding_ = on;
}

void Buffer::pokeHeld() {
  for (const auto& w : toWake_) w->poke();
  toWake_.clear();
}

void Buffer::keepHeader(const Packet& p) {
  const uint8_t key[3] = {p.msg.type, p.track, headerKind(p.msg)};
  for (CodecHeader& h : headers_) {
    if (std::equal(std::begin(key), std::end(key), std::begin(h.key))) {
      h.msg = p.msg;
      return;
    }
  }
  CodecHeader h;
  std::copy(std::begin(key), std::end(key), std::begin(h.key));
  h.msg = p.msg;
  headers_.push_back(std::move(h));
}

std::vector<RawMedia> Buffer::headersFor(Cursor& c) {
  MutexLock lock(mu_);
  std::vector<RawMedia> out;
  for (const CodecHeader& h : headers_) {
    Packet p{h.msg, {}, Kind::Config, h.key[1], false};
    if (wants(c, p)) out.push_back(h.msg);
  }
  return out;
}

std::vector<CodecHeader> Buffer::headers() {
  MutexLock lock(mu_);
  return headers_;
}

void Buffer::keepOnly(const RawMedia& msg, uint8_t track) {
  MutexLock lock(mu_);
  keepHeader(Packet{msg, {}, Kind::Config, track, false});
}

Result<SharedBytes> Buffer::body(const Cursor::Peek& peek) {
  // A copy taken before the writer moved the body still holds it.
  if (!peek.p.spooled || !peek.p.msg.body.empty()) return peek.p.msg.body;
  std::shared_ptr<Segment> seg;
  int64_t off = 0, n = 0;
  {
    MutexLock lock(mu_);
    const auto it = disk_.find(peek.abs);
    if (it == disk_.end() || !it->second->written) {
      if (peek.abs >= base_ && peek.abs < end()) return items_[static_cast<size_t>(peek.abs - base_)].msg.body;
      return Error("read buffer drive: the packet left the buffer");
    }
    seg = it->second->seg;
    off = it->second->off;
    n = it->second->n;
  }
  auto data = Spool::read(std::move(seg), off, n);
  if (!data) return Error::wrap("read buffer drive", data.error());
  return data;
}

std::pair<int64_t, MonoTime> Buffer::size() {
  MutexLock lock(mu_);
  if (items_.empty()) return {0, MonoTime{}};
  return {bytes_, items_.front().arrived};
}

std::unique_ptr<Cursor> Buffer::newCursor(std::string name, int track) {
  MutexLock lock(mu_);
  std::unique_ptr<Cursor> c(new Cursor(*this, std::move(name), track, base_));
  cursors_.insert(c.get());
  return c;
}

void Buffer::wakeAll() {
  for (Cursor* c : cursors_) c->wake_->wake.notify();
}

void Waker::poke() {
  if (mu.tryLock()) {
    const bool sent = step && step();
    mu.unlock();
    if (sent) return;
  }
  wake.notify();
}

void Buffer::waiting(std::vector<std::shared_ptr<Waker>>& out) {
  for (Cursor* c : cursors_) {
    if (!c->waiting_) continue;
    c->waiting_ = false;
    out.push_back(c->wake_);
  }
}

void Buffer::signal() {
  MutexLock lock(mu_);
  wakeAll();
}

void Buffer::close() {
  MutexLock lock(mu_);
  closed_ = true;
  wakeAll();
}

void Buffer::shutdown() {
  std::shared_ptr<Spool> sp;
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < items_.size(); ++i) forget(items_[i], base_ + static_cast<int64_t>(i));
    base_ = end();
    items_.clear();
    configAt_.clear();
    for (Cursor* c : cursors_) {
      c->pos_ = base_;
      c->pending_.clear();
    }
    sp = std::move(sp_);
  }
  if (sp) sp->close();
}

void Buffer::forget(Packet& p, int64_t abs) {
  const auto it = p.spooled ? disk_.find(abs) : disk_.end();
  if (it != disk_.end()) {
    OnDisk& rec = *it->second;
    rec.gone = true;
    if (rec.written) {
      bytes_ -= rec.n;
      if (opts_.st != nullptr) opts_.st->diskUsed -= rec.n;
      if (sp_) sp_->release(rec.seg);
      disk_.erase(it);
      return;
    }
    disk_.erase(it);
  }
  const auto n = static_cast<int64_t>(p.msg.body.size());
  bytes_ -= n;
  if (opts_.st != nullptr) opts_.st->ramUsed -= n;
}

void Buffer::trim() {
  int64_t mark = end();
  for (const Cursor* c : cursors_) mark = std::min(mark, low(*c));
  while (base_ < mark && !items_.empty()) {
    forget(items_.front(), base_);
    items_.pop_front();
    ++base_;
  }
  while (!configAt_.empty() && configAt_.front() < base_) configAt_.pop_front();
}

std::optional<Cursor::Peek> Buffer::peek(Cursor& c) {
  if (!c.pending_.empty()) {
    const int64_t abs = c.pending_.front();
    return Cursor::Peek{items_[static_cast<size_t>(abs - base_)], abs, true, closed_};
  }
  // A cursor whose track isn't picked yet stays put: once picked, it starts
  // with the stream's first packet instead of what is left by then.
  if (c.track_ == kTrackNone) return std::nullopt;
  const int64_t start = c.pos_;
  while (c.pos_ < end() && !wants(c, items_[static_cast<size_t>(c.pos_ - base_)])) ++c.pos_;
  if (c.pos_ != start) trim();
  if (c.pos_ >= end()) return std::nullopt;
  return Cursor::Peek{items_[static_cast<size_t>(c.pos_ - base_)], c.pos_, true, closed_};
}

bool Buffer::jump(Cursor& c, KeyFrame which, std::optional<MonoTime> by, Headers passed) {
  std::optional<int64_t> cand;
  for (int64_t i = c.pos_; i < end(); ++i) {
    const Packet& p = items_[static_cast<size_t>(i - base_)];
    if (p.k != Kind::Key || !wants(c, p)) continue;
    if (by) {
      if (p.arrived > *by) break;
      cand = i;
    } else {
      cand = i;
      if (which == KeyFrame::First) break;
    }
  }
  if (!cand) return false;
  // Land on the first of a group of same-time key frames (other tracks) and audio.
  while (*cand > base_ && *cand > c.pos_) {
    const Packet& before = items_[static_cast<size_t>(*cand - 1 - base_)];
    const Packet& at = items_[static_cast<size_t>(*cand - base_)];
    if (before.msg.timestamp != at.msg.timestamp || !(before.k == Kind::Key || before.msg.type == rtmp::kTypeAudio))
      break;
    --*cand;
  }
  return land(c, *cand, passed);
}

bool Buffer::land(Cursor& c, int64_t at, Headers passed) {
  if (passed == Headers::Drop) {
    c.pending_.clear();
  } else {
    // Only the few headers are visited, however far the jump goes.
    for (auto it = std::lower_bound(configAt_.begin(), configAt_.end(), c.pos_); it != configAt_.end() && *it < at;
         ++it) {
      if (wants(c, items_[static_cast<size_t>(*it - base_)])) c.pending_.push_back(*it);
    }
  }
  c.pos_ = at;
  trim();
  return true;
}

// Arrivals only grow, so the held packets are sorted by them.
int64_t Buffer::firstFrom(MonoTime t) const {
  const auto it = std::partition_point(items_.begin(), items_.end(), [&](const Packet& p) { return p.arrived < t; });
  return base_ + static_cast<int64_t>(it - items_.begin());
}

int64_t Buffer::countSince(MonoTime from) {
  MutexLock lock(mu_);
  return end() - firstFrom(from);
}

void Buffer::floor(MonoTime t) {
  for (Cursor* c : cursors_) {
    const int64_t l = low(*c);
    if (l < base_ || l >= end() || !(items_[static_cast<size_t>(l - base_)].arrived < t)) continue;
    if (!jump(*c, KeyFrame::Newest, std::nullopt, Headers::Drop)) {
      c->pos_ = end();
      c->pending_.clear();
    }
    ++c->gen_;
    c->waiting_ = true;  // moved: its reader looks again
    logf("{}: fell more than {} behind, jumped to the newest keyframe", c->name_, formatSeconds(opts_.maxLag()));
  }
  trim();
}

std::optional<SharedBytes> Buffer::takeBody(OnDisk& rec) {
  MutexLock lock(mu_);
  if (rec.gone || rec.abs < base_ || rec.abs >= end()) return std::nullopt;
  return items_[static_cast<size_t>(rec.abs - base_)].msg.body;
}

void Buffer::stored(OnDisk& rec, std::shared_ptr<Segment> seg, int64_t off) {
  MutexLock lock(mu_);
  if (rec.gone || rec.abs < base_ || rec.abs >= end()) {
    if (sp_) sp_->release(seg);
    return;
  }
  rec.seg = std::move(seg);
  rec.off = off;
  rec.written = true;
  items_[static_cast<size_t>(rec.abs - base_)].msg.body = SharedBytes();
  if (opts_.st != nullptr) {
    opts_.st->ramUsed -= rec.n;
    opts_.st->diskUsed += rec.n;
  }
}

Cursor::~Cursor() { close(); }

void Cursor::setTrack(int t) {
  MutexLock lock(b_.mu_);
  track_ = t;
  pending_.clear();
}

int Cursor::trackNo() {
  MutexLock lock(b_.mu_);
  return track_;
}

Cursor::Peek Cursor::head() {
  MutexLock lock(b_.mu_);
  seen_ = gen_;
  if (auto p = b_.peek(*this)) {
    waiting_ = false;
    return *p;
  }
  waiting_ = true;
  Peek none;
  none.closed = b_.closed_;
  return none;
}

uint64_t Cursor::generation() {
  MutexLock lock(b_.mu_);
  return gen_;
}

void Cursor::advance() {
  MutexLock lock(b_.mu_);
  if (seen_ != gen_) return;
  if (!pending_.empty()) {
    pending_.pop_front();
  } else {
    ++pos_;
  }
  b_.trim();
}

void Cursor::wantNext() {
  MutexLock lock(b_.mu_);
  waiting_ = true;
}

bool Cursor::skipTo(KeyFrame which, std::optional<MonoTime> by, Headers passed) {
  MutexLock lock(b_.mu_);
  return b_.jump(*this, which, by, passed);
}

bool Cursor::skipPast(MonoTime t) {
  MutexLock lock(b_.mu_);
  const int64_t from = std::max(pos_, b_.firstFrom(t));
  bool video = false;
  for (int64_t i = pos_; i < b_.end(); ++i) {
    const Packet& p = b_.items_[static_cast<size_t>(i - b_.base_)];
    if (p.msg.type != rtmp::kTypeVideo || !b_.wants(*this, p)) continue;
    video = true;
    if (i < from) {
      i = from - 1;  // what lies before `t` is passed over, unread
      continue;
    }
    if (p.k == Kind::Key) return b_.land(*this, i, Headers::Keep);
  }
  if (video || from >= b_.end()) return false;
  return b_.land(*this, from, Headers::Keep);
}

Duration Cursor::lag(MonoTime now) {
  MutexLock lock(b_.mu_);
  auto p = b_.peek(*this);
  if (!p) return Duration::zero();
  return std::chrono::duration_cast<Duration>(now - p->p.arrived);
}

std::vector<Cursor::Peek> Cursor::ahead(int64_t after, size_t max) {
  MutexLock lock(b_.mu_);
  std::vector<Peek> out;
  if (track_ == kTrackNone) return out;
  for (int64_t i = std::max({pos_, after + 1, b_.base_}); i < b_.end() && out.size() < max; ++i) {
    const Packet& p = b_.items_[static_cast<size_t>(i - b_.base_)];
    if (b_.wants(*this, p)) out.push_back(Peek{p, i, true, b_.closed_});
  }
  return out;
}

void Cursor::close() {
  MutexLock lock(b_.mu_);
  if (closed_) return;
  closed_ = true;
  b_.cursors_.erase(this);
  b_.trim();
}

}  // namespace lagwell::relay
