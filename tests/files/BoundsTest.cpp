// What the file-system plugin holds for a page that names a file in a granted folder: a read whole is held
// to what a body may carry, and FIFOs and sockets are refused before they can hold a worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "input_limits.h"
#include "support/AppCalls.h"

namespace tavrin::files_test {
namespace {

using webview::Json;

class FilesBounds : public testing::Test, public AppCalls {
 protected:
  void SetUp() override {
    dir_ = FilesHome::home() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    build();
    ASSERT_EQ(app_->fsScope().allowDirectory(dir_, true), std::nullopt);
  }
  void TearDown() override {
    // Reads the shell let block on a FIFO are set free, so that the application can end.
    std::atomic<bool> ended{false};
    std::thread freeing([&] {
      while (!ended.load()) {
        for (const auto& fifo : fifos_) {
          int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) ::close(writer);
        }
        g_usleep(10000);
      }
    });
    app_.reset();
    ended = true;
    freeing.join();
    if (socket_ >= 0) ::close(socket_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string fifo(const std::string& name) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fifos_.push_back(path);
    return path;
  }

  std::string socket(const std::string& name) {
    std::string path = dir_ + "/" + name;
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return path;
  }

  std::string sparse(const std::string& name, off_t size) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  // The answer, or nothing when none came in a while: a call that blocks never answers.
  std::optional<std::pair<bool, std::string>> answerOf(const std::shared_ptr<Answer>& answer) {
    const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    for (;;) {
      {
        std::lock_guard lock(answer->mutex);
        if (answer->answered) return std::make_pair(answer->ok, std::move(answer->body));
      }
      if (g_get_monotonic_time() > end) return std::nullopt;
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
  }

  std::string dir_;
  std::vector<std::string> fifos_;
  int socket_ = -1;
};

std::string quoted(const std::string& text) { return Json(text).dump(); }

TEST_F(FilesBounds, FifosAndSocketsAreRefusedByEveryCommandThatOpensAFile) {
  const std::string pipe = fifo("pipe");
  const std::string sock = socket("sock");
  const std::string refusal = std::string(limits::kNotRegularFile) + ": ";
  struct Row {
    const char* command;
    Json args;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"plugin:fs|read_file", {{"path", pipe}}, pipe},
      {"plugin:fs|read_file", {{"path", sock}}, sock},
      {"plugin:fs|write_file", {{"path", pipe}, {"data", {1, 2}}}, pipe},
      {"plugin:fs|open", {{"path", pipe}}, pipe},
      {"plugin:fs|open", {{"path", pipe}, {"options", {{"write", true}}}}, pipe},
      {"plugin:fs|open", {{"path", sock}, {"options", {{"read", true}}}}, sock},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    auto answer = answerOf(call(row.command, row.args));
    ASSERT_TRUE(answer) << "the call never answered: it waits on the file";
    EXPECT_EQ(*answer, std::make_pair(false, quoted(refusal + row.path)));
  }
  // The folder and a plain file beside them still work.
  EXPECT_EQ(run("plugin:fs|write_file", {{"path", dir_ + "/plain.txt"}, {"data", {104, 105}}}), std::make_pair(true, Json()));
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", dir_ + "/plain.txt"}}), std::make_pair(true, Json("hi")));
}

TEST_F(FilesBounds, ReadsOfAFifoLeaveTheBlockingWorkersToEveryOtherCommand) {
  const std::string pipe = fifo("pipe");
  std::vector<std::shared_ptr<Answer>> reads;
  for (int i = 0; i < 9; ++i) reads.push_back(call("plugin:fs|read_file", {{"path", pipe}}));
  // Queued behind the nine reads: answered once they no longer hold the pool.
  auto stat = answerOf(call("plugin:fs|exists", {{"path", dir_}}));
  ASSERT_TRUE(stat) << "nine reads of a FIFO held every worker";
  EXPECT_EQ(*stat, std::make_pair(true, std::string("true")));
  for (auto& read : reads) {
    auto answer = answerOf(read);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
  }
}

TEST_F(FilesBounds, AReadWholeIsHeldToTheBodyBound) {
  // Sparse files: the disk holds none of their bytes.
  const std::string atBound = sparse("at-bound.bin", static_cast<off_t>(limits::kMaxReadFileBytes));
  const std::string past = sparse("past.bin", static_cast<off_t>(limits::kMaxReadFileBytes) + 1);
  auto refused = answerOf(call("plugin:fs|read_file", {{"path", past}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::make_pair(false, quoted(std::string(limits::kReadFileTooLarge))));
  EXPECT_EQ(limits::kReadFileTooLarge, "the file is larger than 134217728 bytes");
  auto whole = answerOf(call("plugin:fs|read_file", {{"path", atBound}}));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->first);
  EXPECT_EQ(whole->second.size(), limits::kMaxReadFileBytes);
}

}  // namespace
}  // namespace tavrin::files_test
