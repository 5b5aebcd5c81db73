// The settings file of the login for direct market access.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvik/base/json.hpp"
#include "orvik/orvik_sdk/dma_auth.hpp"
#include "orvik/base/error.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

// Each test gets its own empty directory, which is created in SetUp and removed with its contents
// in TearDown.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id plus a random number keeps concurrent test processes, and reruns in one
    // process, from sharing a directory.
    dir_ = fs::temp_directory_path() / ("orvik-settings-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes in binary mode, so NUL bytes and line ends land exactly as given. The temporary stream
  // is destroyed at the end of the statement, which flushes and closes the file before the caller
  // reads it.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  fs::path dir_;
};

// The top level need not be an object. Exactly kMaxDepth nested arrays must still be accepted; the
// rejection test uses one level more.
TEST_F(SettingsFile, AnyJsonValueIsAccepted) {
  const std::vector<std::string> contents = {
      "{}", "0", "[]", "null", "\"text\"", "  {\"a\": [1, 2.5, true]}\n\n", "{\"名稱\": \"測試\"}",
      std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'),
  };
  for (const auto& text : contents) {
    // Every case overwrites the same file name.
    auto r = read_json_file(write("dma_setting.json", text));
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
    EXPECT_TRUE(r.value()) << text;
  }
}

// Every case must fail with a json::JsonError, not a DmaError, and its message must contain both
// the expected part and a line position.
TEST_F(SettingsFile, TextThatIsNotOneJsonValueGivesTheReadersError) {
  struct Case {
    std::string content;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {"  \n\t", "unexpected end of input"},
      {"{}{}", "expected end of input"},
      {"{\"a\": 1} x", "expected end of input"},
      {"{\"a\": }", "syntax error"},
      {"{'a': 1}", "syntax error"},
      // The reader alone would skip the mark and stop at the NUL.
      {"\xEF\xBB\xBF{}", "line 1, column 1: byte-order mark"},
      {std::string("{\"a\": 1}\0junk", 13), "line 1, column 9: NUL byte"},
      {std::string("{}\n\0", 4), "line 2, column 1: NUL byte"},
      // Deeper than any real file; a hostile one must not exhaust the stack.
      {"\n" + std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
       "line 2, column 257: nesting deeper than 256 levels"},
      {std::string(100'000, '[') + std::string(100'000, ']'), "nesting deeper"},
  };
  for (const auto& c : cases) {
    auto r = read_json_file(write("dma_setting.json", c.content));
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_TRUE(r.error().is<json::JsonError>()) << c.content << ": " << r.error().debug();
    EXPECT_NE(r.error().display().find(c.message_part), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("line "), std::string::npos) << r.error().display();
  }
}

// The reader's message with line and column: nothing of the file, which may
// hold a password.
TEST_F(SettingsFile, ReadingErrorQuotesNothingOfTheFile) {
  // Each text is broken: cut off, holding a raw tab, holding a bad escape, or holding a bad
  // number. Each sits next to the text that the message must not echo.
  const std::vector<std::string> contents = {
      "{\"ip\": \"127.0.0.1\",\n \"password\": \"dma-S3cr3t",  // cut off
      "{\"password\": \"dma-S3cr3t\t\"}",
      "{\"password\": \"dma-S3cr3t\\z\"}",
      "{\"pin\": 4242424242e}",
  };
  for (const auto& text : contents) {
    auto r = read_json_file(write("dma_setting.json", text));
    ASSERT_FALSE(r.ok()) << text;
    const std::string shown = r.error().display();
    // rfind with position 0 is a starts-with check: the message must begin with the parser's fixed
    // prefix and then give only the position.
    EXPECT_EQ(shown.rfind("[json.exception.parse_error.101] parse error at line ", 0), 0u) << shown;
    EXPECT_EQ(shown.find("S3cr3t"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("4242424242"), std::string::npos) << shown;
  }
}

// Invalid UTF-8 is refused before JSON parsing. It comes back as a DmaError of kind
// DmaFileReadError with a fixed message that carries no file content.
TEST_F(SettingsFile, BytesThatAreNotUtf8AreAReadError) {
  const std::vector<std::string> contents = {
      "{\"name\": \"\xB4\xFA\xB8\xD5\"}",  // Big5
      "{\"name\": \"caf\xE9\"}",           // Latin-1
      "{\"a\": \"\xC0\xAF\"}",             // overlong "/"
      "{\"a\": \"\xED\xA0\x80\"}",         // a UTF-16 surrogate
      "{\"a\": \"\xF4\x90\x80\x80\"}",     // above U+10FFFF
      "{\"a\": \"\xE6\xB8\"}",             // truncated sequence
  };
  for (const auto& text : contents) {
    auto r = read_json_file(write("dma_setting.json", text));
    ASSERT_FALSE(r.ok());
    // as<DmaError> gives null for an error of another type; the ASSERT stops the test before e is
    // dereferenced.
    const auto* e = r.error().as<DmaError>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->kind(), DmaError::Kind::DmaFileReadError);
    EXPECT_EQ(r.error().display(), "Cert file read error");
  }
}

// The parent directory does not exist. The error must be a DmaError and not an SdkError, and its
// message ends with the path exactly as passed.
TEST_F(SettingsFile, MissingFileNamesThePathAsGiven) {
  const std::string path = (dir_ / "nowhere" / "dma_setting.json").string();
  auto r = read_json_file(path);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<DmaError>()) << r.error().debug();
  EXPECT_FALSE(r.error().is<SdkError>());
  EXPECT_EQ(r.error().as<DmaError>()->kind(), DmaError::Kind::FileOpenFail);
  EXPECT_EQ(r.error().display(), "The DMA settint file location my be wrong " + path);
}

// The whole string, including the embedded NUL, must be treated as the path, and path() must
// return it unchanged.
TEST_F(SettingsFile, PathWithNulIsAnOpenFailure) {
  // Cut at the NUL, the path would name a good file.
  const std::string path = write("dma_setting.json", "{}") + std::string("\0.old", 5);
  auto r = read_json_file(path);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<DmaError>()) << r.error().debug();
  EXPECT_EQ(r.error().as<DmaError>()->kind(), DmaError::Kind::FileOpenFail);
  EXPECT_EQ(r.error().as<DmaError>()->path(), path);
}

// The current directory is restored before any ASSERT, because a failing ASSERT returns early and
// would otherwise leave the process inside dir_, which TearDown deletes.
TEST_F(SettingsFile, RelativePathIsResolvedInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // This read happens before the file exists; the next read happens after write, with the same
  // relative name.
  auto missing = read_json_file("./dma_setting.json");
  write("dma_setting.json", "{}");
  auto present = read_json_file("./dma_setting.json");
  fs::current_path(before);

  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "The DMA settint file location my be wrong ./dma_setting.json");
  ASSERT_TRUE(present.ok()) << present.error().display();
}

// All three paths must give DmaFileReadError rather than an open failure or a hang.
TEST_F(SettingsFile, OnlyARegularFileIsRead) {
  // Each of these could be read from for ever or never: a device that never
  // ends, a FIFO that nobody writes (opening it alone would wait for a
  // writer), a directory.
  const std::string fifo = (dir_ / "dma_setting.fifo").string();
  // The FIFO is created with owner-only read and write permissions; the test stops at once if
  // creation fails.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo, dir_.string()}) {
    auto r = read_json_file(path);
    ASSERT_FALSE(r.ok()) << path;
    ASSERT_TRUE(r.error().is<DmaError>()) << path << ": " << r.error().debug();
    EXPECT_EQ(r.error().as<DmaError>()->kind(), DmaError::Kind::DmaFileReadError) << path;
  }
}

TEST_F(SettingsFile, UnreadableFileIsAnOpenFailure) {
  // Permission bits do not stop root, so the open would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  const std::string path = write("dma_setting.json", "{}");
  // With no permission bits the open itself fails, which gives FileOpenFail and not a read error.
  fs::permissions(path, fs::perms::none);
  auto r = read_json_file(path);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<DmaError>());
  EXPECT_EQ(r.error().as<DmaError>()->kind(), DmaError::Kind::FileOpenFail);
  EXPECT_EQ(r.error().as<DmaError>()->path(), path);
}

}  // namespace
