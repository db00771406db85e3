// The web page's files: which file a request path names below the
// document root (never one outside it) and the content type it is served
// with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mv_file_server.h"
#include "test_support.h"

namespace {

class WebFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string root;

  void SetUp() override {
    root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/js").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/docs").c_str(), 0755), 0);
    for (const char* f : {"/index.html", "/js/app.js", "/docs/index.html", "/a..b.txt"})
      ASSERT_TRUE(testsupport::write_text_file(root + f, "x"));
    ASSERT_TRUE(testsupport::write_text_file(dir.file("secret.txt"), "secret"));
    ASSERT_EQ(symlink(dir.file("secret.txt").c_str(), (root + "/out.txt").c_str()), 0);
    ASSERT_EQ(symlink("js/app.js", (root + "/in.js").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (root + "/up").c_str()), 0);
  }
};

TEST_F(WebFileTest, PathsResolveBelowTheRootOnly) {
  struct Case {
    const char* path;
    const char* file;  // below the root; nullptr: none
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/js/app.js", "/js/app.js"},
      {"/docs/", "/docs/index.html"},
      {"/docs", "/docs/index.html"},
      {"/in.js", "/js/app.js"},  // a link that stays inside
      {"/empty/", nullptr},      // no index: never a listing
      {"/missing.html", nullptr},
      {"/js", nullptr},
      {"/index.html/x", nullptr},
      {"/../secret.txt", nullptr},
      {"/js/../../secret.txt", nullptr},
      {"/..", nullptr},
      {"/a..b.txt", nullptr},  // ".." anywhere is refused as it stands
      {"/..\\secret.txt", nullptr},
      {"/js\\app.js", nullptr},
      {"/out.txt", nullptr},  // a link out of the root
      {"/up/secret.txt", nullptr},
      {"/up/root/index.html", "/index.html"},  // out by a link and back in: a file of the root
      {"index.html", nullptr},
      {"", nullptr},
  };
  const std::string real_root = root;  // TempDir paths have no links in them
  for (const Case& c : cases) {
    const std::string got = web_file_path(root, c.path);
    EXPECT_EQ(got, c.file == nullptr ? std::string() : real_root + c.file) << c.path;
  }
  EXPECT_EQ(web_file_path(root, std::string("/index.html\0.txt", 16)), "") << "a NUL byte";
}

TEST(WebContentType, ComesFromTheSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/http/index.html", "text/html"},
      {"/srv/http/404.html", "text/html"},
      {"/srv/http/css/app.css", "text/css"},
      {"/srv/http/js/app.js", "text/javascript"},
      {"/srv/http/js/M.JS", "text/javascript"},
      {"/srv/http/x.mjs", "text/javascript"},
      {"/srv/http/x.json", "application/json"},
      {"/srv/http/x.png", "image/png"},
      {"/srv/http/x.svg", "image/svg+xml"},
      {"/srv/http/x.txt", "text/plain"},
      {"/srv/http/README", "application/octet-stream"},
      {"/srv/http.d/README", "application/octet-stream"},
      {"/srv/http/x.exe", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_STREQ(web_content_type(file), type) << file;
}

}  // namespace
