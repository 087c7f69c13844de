// The deep-link desktop entry: its bytes, the Exec quoting read back the way launchers read it
// (the key file's string unescaping, then the shell-style argument split), and the file written
// into the user's applications folder.
#include <glib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "darsk/app/desktop_entry.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::app {
namespace {

TEST(DesktopEntry, Bytes) {
  EXPECT_EQ(desktop_entry_text("/opt/My Apps/velka \"beta\"/darsk-drive",
                               std::filesystem::path("/opt/My Apps/velka-drive.png")),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velka\n"
            "Exec=\"/opt/My Apps/velka \\\\\"beta\\\\\"/darsk-drive\" %u\n"
            "Icon=/opt/My Apps/velka-drive.png\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/velka;\n");
  EXPECT_EQ(desktop_entry_text("/usr/bin/darsk-drive", std::nullopt).find("Icon="),
            std::string::npos);
}

// The Exec value as a launcher sees it: unescaped by the key file, split into arguments, and
// "%%" turned back into "%".
std::vector<std::string> exec_arguments(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE,
                                        nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  std::vector<std::string> out;
  if (exec == nullptr) return out;
  gint argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  g_free(exec);
  for (gint i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    for (auto at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) {
      arg.erase(at, 1);
    }
    out.push_back(std::move(arg));
  }
  g_strfreev(argv);
  return out;
}

TEST(DesktopEntry, ExecQuotingRoundTrips) {
  for (const std::string path :
       {"/usr/bin/darsk-drive", "/opt/My Apps/velka \"beta\"/darsk-drive",
        "/home/a'b/$HOME/`x`/back\\slash/100%/darsk-drive", "/tmp/tab\there/line\nend/x"}) {
    EXPECT_EQ(exec_arguments(desktop_entry_text(path, std::nullopt)),
              (std::vector<std::string>{path, "%u"}))
        << path;
  }
}

TEST(DesktopEntry, WrittenIntoTheApplicationsFolder) {
  darsk::testing::TempDir dir;
  FixedKnownFolders folders(dir.path() / "data", dir.path());
  // Written twice: the second start replaces the first's entry.
  ASSERT_TRUE(write_desktop_entry(folders, "/old/darsk-drive", std::nullopt));
  const auto written = write_desktop_entry(folders, "/new/darsk-drive", std::nullopt);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dir.path() / "data" / "applications" / "ai.velka.app.desktop");
  std::ifstream in(*written, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, desktop_entry_text("/new/darsk-drive", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(written->string() + ".tmp"));

  // A name left over beside the entry (here a link to another file) is neither followed nor
  // in the way: the temporary is a fresh file of its own.
  std::ofstream(dir.path() / "victim") << "keep me";
  std::filesystem::create_symlink(dir.path() / "victim", written->string() + ".tmp");
  ASSERT_TRUE(write_desktop_entry(folders, "/third/darsk-drive", std::nullopt));
  std::ifstream victim(dir.path() / "victim", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");
  std::ifstream again(*written, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}),
            desktop_entry_text("/third/darsk-drive", std::nullopt));
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(written->parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "the entry and the old link, no temporary left";

  FixedKnownFolders none(std::nullopt, std::nullopt);
  EXPECT_FALSE(write_desktop_entry(none, "/x", std::nullopt));
  // A file where the folder should be: the failure is reported, not hidden.
  std::ofstream(dir.path() / "blocked") << "x";
  FixedKnownFolders blocked(dir.path() / "blocked", dir.path());
  EXPECT_FALSE(write_desktop_entry(blocked, "/x", std::nullopt));
}

}  // namespace
}  // namespace darsk::app
