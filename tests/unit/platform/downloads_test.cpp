// Where downloads go, under which name, and which are refused.
#include "trellis/downloads.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace downloads = trellis::downloads;

TEST(DownloadName, MadeSafeToCreate) {
  const std::string long_stem(300, 'a');
  const std::string long_utf8 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xc3\xa9";  // é, two bytes each
    return s;
  }();
  const struct {
    std::string suggested;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Quarterly report (final).pdf", "Quarterly report (final).pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {".profile", "profile"},
      {"...hidden", "hidden"},
      {" . .x", "x"},
      {"a\nb\tc\rd\x7f" "e", "abcde"},
      {"bell\x07.txt", "bell.txt"},
      {"c1\xc2\x85x.txt", "c1x.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"bad\xff\xfe.txt", "bad\xef\xbf\xbd\xef\xbf\xbd.txt"},
      {"trailing   ", "trailing"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"dir/", "download"},
      {"\n\n", "download"},
      {long_stem + ".tar.gz", std::string(downloads::kMaxNameBytes - 3, 'a') + ".gz"},
      {long_stem, std::string(downloads::kMaxNameBytes, 'a')},
      {long_utf8 + ".txt", long_utf8.substr(0, 196) + ".txt"},
      {"x" + long_utf8, "x" + long_utf8.substr(0, 198)},
  };
  for (const auto& c : cases) {
    const std::string got = downloads::safe_name(c.suggested);
    EXPECT_EQ(got, c.safe) << '"' << c.suggested << '"';
    EXPECT_LE(got.size(), downloads::kMaxNameBytes);
    EXPECT_TRUE(g_utf8_validate(got.data(), static_cast<gssize>(got.size()), nullptr)) << got;
  }
}

TEST(DownloadName, NumberedBeforeTheExtension) {
  EXPECT_EQ(downloads::numbered_name("report.pdf", 0), "report.pdf");
  EXPECT_EQ(downloads::numbered_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(downloads::numbered_name("report.pdf", 12), "report (12).pdf");
  EXPECT_EQ(downloads::numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(downloads::numbered_name("README", 3), "README (3)");
}

TEST(DownloadFolder, TheXdgFolderOrDownloadsButNeverHomeItself) {
  char templ[] = "/tmp/downloads-test-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path home = templ;
  fs::create_directories(home / "Inbox");
  EXPECT_EQ(downloads::folder(home, (home / "Inbox").c_str()), home / "Inbox");
  EXPECT_EQ(downloads::folder(home, "/srv/shared/downloads"), "/srv/shared/downloads");
  EXPECT_EQ(downloads::folder(home, nullptr), home / "Downloads");
  EXPECT_EQ(downloads::folder(home, ""), home / "Downloads");
  EXPECT_EQ(downloads::folder(home, "relative/dir"), home / "Downloads");
  // xdg-user-dirs writes the home folder for a folder the user switched off.
  EXPECT_EQ(downloads::folder(home, home.c_str()), home / "Downloads");
  EXPECT_EQ(downloads::folder(home, (home.string() + "/").c_str()), home / "Downloads");
  EXPECT_EQ(downloads::folder(home, (home / "Inbox" / "..").c_str()), home / "Downloads");
  fs::remove_all(home);
}

class DownloadPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/downloads-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "staging");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path staged(const std::string& content) {
    const fs::path file = root_ / "staging" / ("part" + std::to_string(n_++));
    write(file, content);
    return file;
  }
  static void write(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path root_;
  int n_ = 0;
};

TEST_F(DownloadPlace, TakesTheFirstFreeNameAndLeavesEveryOtherFileAlone) {
  write(root_ / "report.pdf", "OLD");
  write(root_ / "report (2).pdf", "OLDER");
  fs::create_directory(root_ / "notes (1).txt");  // a folder takes a name as well
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"report.pdf", "report (1).pdf"},
      {"report.pdf", "report (3).pdf"},
      {"fresh.txt", "fresh.txt"},
      {"notes (1).txt", "notes (1) (1).txt"},
  };
  for (const auto& c : cases) {
    const std::string content = std::string("new ") + c.expected;
    const fs::path file = staged(content);
    std::string error;
    const auto got = downloads::place(file, root_, c.name, &error);
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(*got, root_ / c.expected);
    EXPECT_EQ(read(*got), content);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(read(root_ / "report.pdf"), "OLD");
  EXPECT_EQ(read(root_ / "report (2).pdf"), "OLDER");
  EXPECT_TRUE(fs::is_directory(root_ / "notes (1).txt"));
}

TEST_F(DownloadPlace, NeverFollowsALinkThatTakesTheName) {
  write(root_ / "target", "KEEP");
  fs::create_symlink(root_ / "target", root_ / "x.bin");
  fs::create_symlink(root_ / "nowhere", root_ / "x (1).bin");  // dangling
  const auto got = downloads::place(staged("NEW"), root_, "x.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root_ / "x (2).bin");
  EXPECT_EQ(read(root_ / "target"), "KEEP");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(DownloadPlace, FailsWithoutTouchingAnythingWhenNoNameIsFree) {
  write(root_ / "a.txt", "0");
  for (int n = 1; n < downloads::kMaxNumberedNames; ++n) write(root_ / ("a (" + std::to_string(n) + ").txt"), "0");
  const auto before = names();
  const fs::path file = staged("NEW");
  std::string error;
  EXPECT_FALSE(downloads::place(file, root_, "a.txt", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read(file), "NEW");
  EXPECT_EQ(names(), before);

  EXPECT_FALSE(downloads::place(file, root_ / "missing", "b.txt", &error));
  EXPECT_EQ(read(file), "NEW");
}

TEST(DownloadInitiator, OnlyWhatTheApplicationsOwnDocumentsStarted) {
  const auto frontend = trellis::Url::parse("https://chat.example/");
  ASSERT_TRUE(frontend);
  using Who = downloads::Initiator;
  auto who = [](std::string address, std::optional<std::string> site = std::nullopt,
                std::optional<std::string> referrer = std::nullopt) {
    Who w;
    w.from_window = true;
    w.page = "https://chat.example/rooms/1";
    w.address = std::move(address);
    w.fetch_site = std::move(site);
    w.referrer = std::move(referrer);
    return w;
  };
  Who no_window = who("https://chat.example/file");
  no_window.from_window = false;
  Who other_page = who("https://chat.example/file");
  other_page.page = "https://other.example/";
  Who blank_page = who("https://chat.example/file");
  blank_page.page = "";
  const struct {
    const char* what;
    Who who;
    bool own;
  } cases[] = {
      {"a link of the chat page", who("https://chat.example/file", "same-origin", "https://chat.example/"), true},
      {"a frame of the chat origin", who("https://chat.example/file", "same-origin"), true},
      {"a download link of the chat page", who("https://chat.example/file", std::nullopt, "https://chat.example/x"),
       true},
      {"no referrer, no fetch metadata", who("https://chat.example/file"), true},
      {"a data: address", who("data:application/octet-stream,x"), true},
      {"a blob of the chat origin", who("blob:https://chat.example/3f1c"), true},
      {"a data: or sandboxed frame", who("https://chat.example/file", "cross-site"), false},
      {"another site's document", who("https://chat.example/file", "cross-site", "https://evil.example/"), false},
      {"typed in, not from a page", who("https://chat.example/file", "none"), false},
      {"a referrer of another site", who("https://chat.example/file", std::nullopt, "https://evil.example/"), false},
      {"the chat host on another port", who("https://chat.example:8443/file", "same-origin"), false},
      {"another site's file", who("https://files.example/file", "same-origin"), false},
      {"plain http on the chat host", who("http://chat.example/file"), false},
      {"a blob of an opaque origin", who("blob:null/3f1c"), false},
      {"a blob of another site", who("blob:https://evil.example/3f1c"), false},
      {"a file address", who("file:///etc/passwd"), false},
      {"an unparsable address", who("https://chat.example/\n"), false},
      {"no window of ours", no_window, false},
      {"a page of another site on top", other_page, false},
      {"no page on top", blank_page, false},
  };
  for (const auto& c : cases) EXPECT_EQ(downloads::started_by_own_document(c.who, *frontend), c.own) << c.what;
}

}  // namespace
