#include "platform/log_file.h"

namespace lagwell::platform {
namespace {

class FileOutput final : public LogOutput {
 public:
  explicit FileOutput(Fd fd) : fd_(std::move(fd)) {}
  void write(std::string_view lines) override {
    while (!lines.empty()) {
      const Result<size_t> n = writeSome(fd_, lines, "write the log");
      if (!n || *n == 0) return;  // a log line that can't be written is dropped, never fatal
      lines.remove_prefix(*n);
    }
  }

 private:
  Fd fd_;
};

}  // namespace

void setupLogging(const std::filesystem::path& file, bool console) {
  Fd fd = openLogFile(file);
  std::shared_ptr<LogOutput> out;
  if (fd.valid()) out = std::make_shared<FileOutput>(std::move(fd));
  useLogFile(std::move(out), stderrLogOutput(console));
}

}  // namespace lagwell::platform
