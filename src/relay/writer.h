// Where a timeline's packets go: a platform connection or a recording file.
// The timeline decides what is due and when; a writer only delivers.
#pragma once

#include "base/error.h"
#include "rtmp/message.h"

namespace lagwell::relay {

using rtmp::RawMedia;

// The output of one connection.
class Writer {
 public:
  virtual ~Writer() = default;
  // May keep the message queued until Flush(): the timeline writes what is
  // due, then flushes once before it waits.
  virtual Status write(const RawMedia& m) = 0;
  virtual Status flush() { return {}; }
  // A message written now won't wait for the peer: the thread that received
  // it may send it in passing.
  virtual bool hasRoom() { return false; }
  virtual bool canUnpublish() const { return false; }
  virtual Status unpublish() { return {}; }
  virtual bool canClose() const { return false; }
  virtual Status close() { return {}; }
};

}  // namespace lagwell::relay
