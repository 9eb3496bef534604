// A stand-in for ffmpeg in the recorder's tests, the same program on every
// system: its standard input goes to the file its last argument names, and
// its arguments, one a line, beside it (that name and ".args"): what the
// recording pipes, byte for byte.
#include <cstdio>
#include <string>

#include "platform/this_process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Media bytes, not text.
  lagwell::platform::useBinaryStandardStreams();
  const std::string last = argv[argc - 1];
  FILE* args = std::fopen((last + ".args").c_str(), "wb");
  if (args == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(args, "%s\n", argv[i]);
  std::fclose(args);
  FILE* out = std::fopen(last.c_str(), "wb");
  if (out == nullptr) return 1;
  char buf[64 * 1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, out);
  return std::fclose(out) == 0 ? 0 : 1;
}
