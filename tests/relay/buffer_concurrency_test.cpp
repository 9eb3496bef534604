// One pusher, several readers and the spool writer at once; run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <thread>

#include "relay/buffer.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;

TEST(BufferConcurrency, EveryReaderGetsEveryPacketInOrder) {
  testing::TempDir dir;
  Storage st;
  st.configure(64 * 1024, false, dir.path());  // small cap: most packets spill
  Buffer::Options o;
  o.st = &st;
  o.delayed = [] { return true; };
  o.maxLag = [] { return Duration(1h); };
  auto b = std::make_unique<Buffer>(o);

  constexpr int kPackets = 5000;
  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<Cursor>> cursors;
  for (int i = 0; i < kReaders; ++i) cursors.push_back(b->newCursor("reader" + std::to_string(i), kTrackAll));

  std::vector<int> got(kReaders, 0);
  std::vector<std::string> errors(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Cursor& c = *cursors[r];
      for (;;) {
        auto p = c.head();
        if (!p.found) {
          if (p.closed) return;
          c.wake().waitFor(100ms);
          continue;
        }
        auto body = b->body(p);
        if (!body || body->size() < 8) {
          errors[r] = body ? "short body" : body.error().message();
          return;
        }
        int n = 0;
        std::memcpy(&n, body->data() + 4, sizeof n);
        if (n != got[r]) {
          errors[r] = "packet " + std::to_string(n) + " where " + std::to_string(got[r]) + " was due";
          return;
        }
        ++got[r];
        c.advance();
        if (r == 0 && n % 100 == 0) std::this_thread::sleep_for(1ms);  // one slow reader
      }
    });
  }
  const MonoTime t0 = MonoClock::now();
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> body(64 + (i % 7) * 100, 0);
    body[0] = i % 50 == 0 ? 0x17 : 0x27;
    body[1] = 1;
    std::memcpy(body.data() + 4, &i, sizeof i);
    RawMedia m;
    m.type = 9;
    m.timestamp = std::chrono::milliseconds(i);
    m.body = SharedBytes::from(body);
    b->push(std::move(m), t0 + std::chrono::milliseconds(i), i % 50 == 0 ? Kind::Key : Kind::Frame);
  }
  b->close();
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(errors[r], "") << r;
    EXPECT_EQ(got[r], kPackets) << r;
  }
  cursors.clear();
  b->shutdown();
  EXPECT_EQ(st.status().ramUsed, 0);
  EXPECT_EQ(st.status().diskUsed, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace lagwell::relay
