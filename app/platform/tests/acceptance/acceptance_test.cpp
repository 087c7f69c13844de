// The whole program as a user meets it: the real wiring (run_drive_program) in this process on a
// private display, bus and keyring (see under-session), the real local drive service as its own
// process, the drive page driven through its form, the tray through its host's bus calls. Each
// test is its own CTest entry and so its own session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <httplib.h>

#include "darsk/app/credential_store.hpp"
#include "darsk/app/sign_in_requests.hpp"
#include "darsk/rt/text.hpp"
#include "program_driver.hpp"
#include "session_services.hpp"

namespace darsk::acceptance {
namespace {

namespace fs = std::filesystem;
using app::kDriveWindow;
using app::gtk::Shell;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdleTitle = "Velka Drive \u2014 idle";
constexpr const char* kPausedTitle = "Velka Drive \u2014 paused";
constexpr const char* kOfflineTitle = "Velka Drive \u2014 offline \u2014 retrying";

// What the program writes to its standard error while it runs, for the look for secrets in it.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return read_file(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// Signs in on the drive page with the password form, as a person types it.
void sign_in_with_password(const DrivePage& page, const std::string& server,
                           const std::string& password = kDemoPassword) {
  ASSERT_TRUE(page.click("Connexion par mot de passe (avancé)"));
  page.fill("server", server);
  page.fill("email", kDemoEmail);
  page.fill("password", password);
  ASSERT_TRUE(page.click("Se connecter par mot de passe"));
}

void wait_until_up_to_date(const DrivePage& page) {
  ASSERT_TRUE(eventually([&] { return page.screen() == "status" && page.badge() == "À jour"; }))
      << "screen " << page.screen() << ", badge " << page.badge() << ", errors " << page.errors();
}

// Takes the "syncing" picture: a file is written, and as soon as the badge shows the engine at
// work the service is frozen, so the upload waits unanswered while the picture is taken. When
// the engine had already finished (a race no wait can close), the service goes on and the next
// file tries again.
void picture_while_syncing(Shell& shell, const DrivePage& page, LocalDriveService& service) {
  constexpr const char* kSyncing = "Synchronisation…";
  for (int attempt = 0; attempt < 5; ++attempt) {
    page.forget_badge_history();
    write_file(sync_folder() / ("pendant la photo " + std::to_string(attempt) + ".bin"),
               std::string(32 * 1024 * 1024, static_cast<char>('a' + attempt)));
    // Seen at work now, or already done with this file (then the next one tries again).
    ASSERT_TRUE(eventually(
        [&] {
          if (page.badge() == kSyncing) return true;
          const auto seen = page.badge_history();
          return std::find(seen.begin(), seen.end(), kSyncing) != seen.end();
        },
        std::chrono::milliseconds(1)))
        << "badge " << page.badge();
    service.freeze();
    // Still at work after a moment frozen: nothing the engine waits for can answer now.
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    eventually([&] { return Clock::now() > settle; }, std::chrono::milliseconds(20));
    if (page.badge() == kSyncing) {
      screenshot(shell, kDriveWindow, "syncing");
      const std::string badge = page.badge();
      service.thaw();
      std::printf("syncing pictured on upload %d\n", attempt + 1);
      EXPECT_EQ(badge, kSyncing) << "the picture may not show the engine at work";
      return;
    }
    service.thaw();
    wait_until_up_to_date(page);
  }
  ADD_FAILURE() << "every upload ended before the service could be frozen";
}

std::string pseudo_random_bytes(std::size_t size) {
  std::mt19937_64 random(20260514);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

bool local_holds(const std::string& name, const std::string& content) {
  std::error_code ec;
  return fs::is_regular_file(sync_folder() / name, ec) &&
         read_file(sync_folder() / name) == content;
}

// The contents of the files in `dir` whose names start with `stem`.
std::vector<std::string> contents_of(const std::map<std::string, std::string>& files,
                                     const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& [name, content] : files) {
    if (name.rfind(stem, 0) == 0) out.push_back(content);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> local_files() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sync_folder(), ec)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

std::map<std::string, std::string> remote_files(OtherDevice& other) {
  std::map<std::string, std::string> out;
  for (const auto& [name, node] : other.top_level()) {
    if (node.kind == api::NodeKind::File) out[name] = other.content(name).value_or("");
  }
  return out;
}

std::vector<std::string> local_names() {
  std::vector<std::string> out;
  for (const auto& [name, content] : local_files()) out.push_back(name);
  return out;
}

std::vector<std::string> remote_names(OtherDevice& other) {
  std::vector<std::string> out;
  for (const auto& [name, node] : other.top_level()) out.push_back(name);
  return out;
}

TEST(Acceptance, PasswordSignInThenFilesGoBothWays) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  StderrCapture log(scratch() / "program-stderr.txt");
  std::string token;

  const int status = run_program([&](Shell& shell, app::DriveApp& app) {
    DrivePage page(shell);
    Tray tray(desktop);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    EXPECT_EQ(page.screen(), "login");
    screenshot(shell, kDriveWindow, "signed-out");

    sign_in_with_password(page, service.url());
    wait_until_up_to_date(page);
    screenshot(shell, kDriveWindow, "up-to-date");

    // The token: in the keyring, in no file of the session (the keyring's own is encrypted).
    auto stored = app.credentials->lookup(app::kCredentialService, service.url());
    ASSERT_TRUE(stored) << stored.error().message();
    token = *stored;
    ASSERT_FALSE(token.empty());
    const auto accounts = files_holding(scratch() / "data" / "darsk-drive", "\"" + service.url());
    ASSERT_FALSE(accounts.empty()) << "accounts.json names the signed-in server";
    EXPECT_EQ(accounts.front().filename(), "accounts.json");
    EXPECT_EQ(files_holding(scratch(), token), std::vector<fs::path>{});

    // Files put into the folder reach the service byte for byte, under their exact names.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", "une petite note\n"},
        {"gros fichier.bin", pseudo_random_bytes(20 * 1024 * 1024)},
        {"\u00e9t\u00e9.txt", "l'\u00e9t\u00e9\n"},
        {"rapport final.txt", "version 1\n"},
        {"a+b.txt", "a+b=c\n"},
    };
    for (const auto& [name, content] : files) write_file(sync_folder() / name, content);
    OtherDevice other(service.url(), kDemoEmail, kDemoPassword);
    ASSERT_TRUE(other.signed_in());
    std::map<std::string, std::string> remote;
    ASSERT_TRUE(eventually(
        [&] {
          remote = remote_files(other);
          return remote.size() >= files.size();
        },
        std::chrono::milliseconds(500)))
        << "on the service: " << ::testing::PrintToString(remote_names(other))
        << "; in the folder: " << ::testing::PrintToString(local_names()) << "; page: " << page.text();
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(remote.contains(name)) << name;
      EXPECT_TRUE(remote[name] == content) << name << ": " << remote[name].size() << " bytes";
    }
    EXPECT_EQ(remote.size(), files.size());

    // A change made elsewhere comes down once the user asks for a sync.
    ASSERT_TRUE(other.put("ailleurs.txt", "écrit par l'autre appareil\n"));
    wait_until_up_to_date(page);
    ASSERT_TRUE(page.click("Synchroniser maintenant"));
    ASSERT_TRUE(eventually(
        [&] { return local_holds("ailleurs.txt", "écrit par l'autre appareil\n"); }))
        << "on the service: " << ::testing::PrintToString(remote_names(other))
        << "; in the folder: " << ::testing::PrintToString(local_names()) << "; page: " << page.text();

    // An edit on both sides, made while paused: both versions remain, on both sides.
    ASSERT_TRUE(page.click("Pause"));
    ASSERT_TRUE(eventually([&] { return page.badge() == "En pause"; }));
    write_file(sync_folder() / "rapport final.txt", "version locale\n");
    ASSERT_TRUE(other.put("rapport final.txt", "version distante\n"));
    ASSERT_TRUE(page.click("Reprendre"));
    const std::vector<std::string> both = {"version distante\n", "version locale\n"};
    ASSERT_TRUE(eventually([&] { return contents_of(local_files(), "rapport final") == both; }))
        << "local: " << local_files().size() << " files";
    ASSERT_TRUE(eventually(
        [&] { return contents_of(remote_files(other), "rapport final") == both; },
        std::chrono::milliseconds(500)));
    wait_until_up_to_date(page);
    screenshot(shell, kDriveWindow, "conflict");

    // A deletion on either side: gone on the other, and a local one lands in the trash.
    fs::remove(sync_folder() / "a+b.txt");
    ASSERT_TRUE(eventually([&] { return !other.top_level().contains("a+b.txt"); },
                           std::chrono::milliseconds(500)));
    ASSERT_TRUE(other.remove("\u00e9t\u00e9.txt"));
    wait_until_up_to_date(page);
    ASSERT_TRUE(page.click("Synchroniser maintenant"));
    ASSERT_TRUE(eventually([&] { return !fs::exists(sync_folder() / "\u00e9t\u00e9.txt"); }));
    EXPECT_EQ(read_file(trash_files() / "\u00e9t\u00e9.txt"), "l'\u00e9t\u00e9\n");

    quit_from_tray(tray);
  });
  const std::string errors = log.restore();
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "the program's log:\n%s\n", errors.c_str());
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(errors.find(token), std::string::npos) << "the token is in the program's log";
}

TEST(Acceptance, TrayAndBadgeFollowTheEngine) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    Tray tray(desktop);
    ASSERT_TRUE(eventually([&] { return page.ready() && tray.registered(); }));
    page.badge_history();  // from here on the page keeps the badges it shows
    EXPECT_EQ(tray.status_item(), "Velka Drive \u2014 not signed in");
    sign_in_with_password(page, service.url());
    wait_until_up_to_date(page);
    ASSERT_TRUE(eventually([&] { return tray.title() == kIdleTitle; }));
    EXPECT_EQ(tray.status_item(), kIdleTitle);

    // A file on its way up: the engine goes through Syncing and back to Idle (what the sign-in's
    // first cycle showed does not count).
    page.forget_badge_history();
    write_file(sync_folder() / "en route.bin", std::string(8 * 1024 * 1024, 'x'));
    ASSERT_TRUE(eventually([&] {
      const auto seen = page.badge_history();
      return std::find(seen.begin(), seen.end(), "Synchronisation…") != seen.end() &&
             seen.back() == "À jour";
    }));
    const auto titles = desktop.titles();
    EXPECT_TRUE(std::any_of(titles.begin(), titles.end(),
                            [](const std::string& t) {
                              return t.rfind("Velka Drive \u2014 syncing", 0) == 0;
                            }))
        << "titles seen: " << ::testing::PrintToString(titles);
    ASSERT_TRUE(eventually([&] { return tray.title() == kIdleTitle; }));

    // Syncing held long enough to be seen: the service stalls while a file is on its way up.
    picture_while_syncing(shell, page, service);
    wait_until_up_to_date(page);
    ASSERT_TRUE(eventually([&] { return tray.title() == kIdleTitle; }));

    // The service goes away: Offline on the page and the tray; it comes back: up to date again.
    service.stop();
    ASSERT_TRUE(page.click("Synchroniser maintenant"));
    ASSERT_TRUE(eventually([&] { return page.badge() == "Hors ligne"; }));
    ASSERT_TRUE(eventually([&] { return tray.title() == kOfflineTitle; }));
    EXPECT_EQ(tray.status_item(), kOfflineTitle);
    // Why, and when the next try comes.
    EXPECT_NE(page.text().find("Couldn't connect to server"), std::string::npos) << page.text();
    EXPECT_NE(page.text().find("Nouvel essai au plus tard à "), std::string::npos) << page.text();
    screenshot(shell, kDriveWindow, "offline");
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(eventually(
        [&] {
          page.click("Synchroniser maintenant");  // as a waiting user would
          return page.badge() == "À jour";
        },
        std::chrono::milliseconds(1000)));
    ASSERT_TRUE(eventually([&] { return tray.title() == kIdleTitle; }));

    // Pause and Resume from the tray's menu.
    ASSERT_TRUE(tray.click("Pause syncing"));
    ASSERT_TRUE(eventually([&] { return page.badge() == "En pause"; }));
    ASSERT_TRUE(eventually([&] { return tray.title() == kPausedTitle; }));
    EXPECT_EQ(tray.status_item(), kPausedTitle);
    const auto menu = tray.menu();
    EXPECT_TRUE(std::any_of(menu.begin(), menu.end(),
                            [](const TrayMenuEntry& e) { return e.label == "Resume syncing"; }));
    screenshot(shell, kDriveWindow, "paused");
    ASSERT_TRUE(tray.click("Resume syncing"));
    wait_until_up_to_date(page);
    ASSERT_TRUE(eventually([&] { return tray.title() == kIdleTitle; }));
    quit_from_tray(tray);
  });
  EXPECT_EQ(status, 0);
}

TEST(Acceptance, QuitThenRestartSignsInFromTheKeyring) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});

  int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    sign_in_with_password(page, service.url());
    wait_until_up_to_date(page);
    write_file(sync_folder() / "avant.txt", "avant l'arrêt\n");
    OtherDevice other(service.url(), kDemoEmail, kDemoPassword);
    ASSERT_TRUE(eventually([&] { return other.content("avant.txt") == "avant l'arrêt\n"; },
                           std::chrono::milliseconds(500)));
    quit_from_tray(Tray(desktop));
  });
  EXPECT_EQ(status, 0);
  std::printf("Quit from the tray to the end of the run: %lld ms\n",
              static_cast<long long>(last_quit_duration().count()));
  ASSERT_EQ(desktop.notices().size(), 1u) << "the first run's greeting";

  // While the program is down: the service keeps its drive, the user adds a file.
  ASSERT_TRUE(service.running());
  {
    OtherDevice other(service.url(), kDemoEmail, kDemoPassword);
    EXPECT_EQ(other.content("avant.txt"), "avant l'arrêt\n");
  }
  write_file(sync_folder() / "pendant.txt", "ajouté pendant l'arrêt\n");

  status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    // No greeting this time: the drive window stays hidden and no notice is sent.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell.window(kDriveWindow))));
    OtherDevice other(service.url(), kDemoEmail, kDemoPassword);
    ASSERT_TRUE(
        eventually([&] { return other.content("pendant.txt") == "ajouté pendant l'arrêt\n"; },
                   std::chrono::milliseconds(500)));
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    EXPECT_EQ(page.screen(), "status");
    EXPECT_EQ(desktop.notices().size(), 1u);
    // The indicator library registers one tray item per process, so this second start in the
    // same process has none of its own; the first start's Quit is the one checked.
    end_program(shell, 0);
  });
  EXPECT_EQ(status, 0);
}

// The sync folder removed and made again empty, then one new file saved there: nothing is
// deleted on the service, nothing goes up, and the window says why instead of "À jour".
TEST(Acceptance, AnEmptiedFolderDeletesNothingAndTheWindowSaysWhy) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  const std::vector<std::string> names = {"un.txt", "deux.txt", "trois.txt",
                                          "quatre.txt", "cinq.txt", "six.txt"};

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    sign_in_with_password(page, service.url());
    wait_until_up_to_date(page);
    const fs::path folder = sync_folder();
    for (const std::string& name : names) write_file(folder / name, "contenu de " + name);
    OtherDevice other(service.url(), kDemoEmail, kDemoPassword);
    ASSERT_TRUE(eventually([&] { return other.top_level().size() == names.size(); },
                           std::chrono::milliseconds(500)));
    wait_until_up_to_date(page);

    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder / "nouveau.txt", "enregistré dans le dossier vide\n");
    ASSERT_TRUE(page.click("Synchroniser maintenant"));
    ASSERT_TRUE(eventually([&] {
      return page.text().find("Dossier de synchronisation vide") != std::string::npos;
    })) << page.text();
    EXPECT_NE(page.badge(), "À jour");
    EXPECT_NE(page.text().find("rien n'est supprimé sur le serveur"), std::string::npos)
        << page.text();
    screenshot(shell, kDriveWindow, "folder-emptied");
    // Another cycle changes nothing either.
    ASSERT_TRUE(page.click("Synchroniser maintenant"));
    ASSERT_TRUE(eventually([&] { return page.badge() == "Synchronisation arrêtée"; }));
    const auto listed = other.top_level();
    EXPECT_EQ(listed.size(), names.size());
    EXPECT_FALSE(listed.contains("nouveau.txt"));
    for (const std::string& name : names) EXPECT_EQ(other.content(name), "contenu de " + name);
    quit_from_tray(Tray(desktop));
  });
  EXPECT_EQ(status, 0);
}

// Most files deleted in the folder (its marker left in place): the deletions are held, the
// window shows the count and the two choices, and "Garder les fichiers" brings them back.
TEST(Acceptance, HeldDeletionsAreAskedAndKeptFilesComeBack) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  const std::vector<std::string> names = {"un.txt", "deux.txt", "trois.txt",
                                          "quatre.txt", "cinq.txt", "six.txt"};

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    sign_in_with_password(page, service.url());
    wait_until_up_to_date(page);
    const fs::path folder = sync_folder();
    for (const std::string& name : names) write_file(folder / name, "contenu de " + name);
    OtherDevice other(service.url(), kDemoEmail, kDemoPassword);
    ASSERT_TRUE(eventually([&] { return other.top_level().size() == names.size(); },
                           std::chrono::milliseconds(500)));
    wait_until_up_to_date(page);

    for (std::size_t i = 0; i < 4; ++i) fs::remove(folder / names[i]);
    ASSERT_TRUE(page.click("Synchroniser maintenant"));
    ASSERT_TRUE(eventually([&] {
      return page.text().find("Suppressions suspendues") != std::string::npos;
    })) << page.text();
    EXPECT_NE(page.text().find("4 des 6 éléments synchronisés manquent"), std::string::npos)
        << page.text();
    screenshot(shell, kDriveWindow, "deletions-held");
    EXPECT_EQ(other.top_level().size(), names.size());

    ASSERT_TRUE(page.click("Garder les fichiers"));
    ASSERT_TRUE(eventually([&] {
      return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return local_holds(name, "contenu de " + name);
      });
    }));
    wait_until_up_to_date(page);
    EXPECT_EQ(page.text().find("Suppressions suspendues"), std::string::npos) << page.text();
    EXPECT_EQ(other.top_level().size(), names.size());
    quit_from_tray(Tray(desktop));
  });
  EXPECT_EQ(status, 0);
}

TEST(Acceptance, BadInputGivesAClearErrorAndKeepsTheForm) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  const RefusingPort dead;
  const fs::path a_file = scratch() / "home" / "un fichier";
  write_file(a_file, "pas un dossier\n");
  StderrCapture log(scratch() / "program-stderr.txt");

  struct Case {
    const char* what;
    std::string server;
    std::string password;
    std::string folder;
    std::string error;  // the error the page shows
  };
  const std::vector<Case> cases = {
      {"wrong-password", service.url(), "pas le bon", "",
       "Adresse e-mail ou mot de passe incorrect."},
      {"unreachable-server", dead.url(), kDemoPassword, "",
       "Le serveur " + dead.url() +
           " ne répond pas ou est indisponible : vérifiez son adresse et votre connexion, puis "
           "réessayez."},
      {"folder-is-a-file", service.url(), kDemoPassword, a_file.string(),
       "Le dossier " + a_file.string() +
           " ne peut pas être synchronisé : c'est un fichier, pas un dossier."},
  };

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    Tray tray(desktop);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    ASSERT_TRUE(page.click("Connexion par mot de passe (avancé)"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      page.fill("server", c.server);
      page.fill("folder", c.folder);
      page.fill("email", kDemoEmail);
      page.fill("password", c.password);
      ASSERT_TRUE(page.click("Se connecter par mot de passe"));
      ASSERT_TRUE(eventually([&] { return page.errors() == c.error; })) << page.errors();
      EXPECT_EQ(page.screen(), "login");
      EXPECT_EQ(page.value_of("server"), c.server);
      EXPECT_EQ(page.value_of("email"), kDemoEmail);
      EXPECT_EQ(page.value_of("folder"), c.folder);
      EXPECT_EQ(tray.status_item(), "Velka Drive \u2014 not signed in");
      screenshot(shell, kDriveWindow, std::string("sign-in-error-") + c.what);
    }
    // The same form then signs in.
    page.fill("server", service.url());
    page.fill("folder", "");
    page.fill("password", kDemoPassword);
    ASSERT_TRUE(page.click("Se connecter par mot de passe"));
    wait_until_up_to_date(page);
    quit_from_tray(tray);
  });
  // What the page leaves out, the log keeps: the service's answer and the connection's failure,
  // never the password.
  const std::string errors = log.restore();
  EXPECT_EQ(status, 0);
  EXPECT_NE(errors.find("Invalid email or password"), std::string::npos) << errors;
  EXPECT_NE(errors.find("transient error: "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("pas le bon"), std::string::npos) << errors;
  EXPECT_EQ(errors.find(kDemoPassword), std::string::npos) << errors;
}

TEST(Acceptance, WithoutATrayHostTheDriveWindowIsShownAndRaised) {
  DesktopServices desktop({.tray_host = false});
  // Not the first run: with a tray host this start would show no window of the drive.
  write_file(scratch() / "data" / "ai.velka.app" / ".onboarded-v1", "1");

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    GtkWidget* drive = GTK_WIDGET(shell.window(kDriveWindow));
    ASSERT_TRUE(eventually([&] { return gtk_widget_get_visible(drive) == TRUE; }));
    EXPECT_EQ(desktop.notices().size(), 0u);
    gtk_widget_hide(drive);  // the window closed
    EXPECT_EQ(second_start({}), 0);
    ASSERT_TRUE(eventually([&] { return gtk_widget_get_visible(drive) == TRUE; }));
    end_program(shell, 0);
  });
  EXPECT_EQ(status, 0);
}

// The session's default browser: records the addresses it is asked to open.
fs::path install_recording_browser() {
  const fs::path opened = scratch() / "opened-urls.txt";
  const fs::path script = scratch() / "browser.sh";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  write_file(scratch() / "data" / "applications" / "recording-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" +
                 script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(scratch() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
             "x-scheme-handler/https=recording-browser.desktop\n");
  return opened;
}

TEST(Acceptance, BrowserSignInCompletesThroughASecondStart) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  const fs::path opened = install_recording_browser();

  const int status = run_program([&](Shell& shell, app::DriveApp& app) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    page.fill("server", service.url());
    ASSERT_TRUE(page.click("Se connecter via le navigateur"));
    std::string authorize;
    ASSERT_TRUE(eventually([&] {
      authorize = read_file(opened);
      return !authorize.empty();
    })) << "errors: " << page.errors();
    authorize = authorize.substr(0, authorize.find('\n'));
    ASSERT_TRUE(authorize.starts_with(service.url() + "/desktop/authorize?")) << authorize;
    ASSERT_TRUE(eventually([&] { return page.text().find("En attente") != std::string::npos; }));

    // The browser: the page, then its form sent with the demo account.
    httplib::Client browser(service.url());
    const auto form = browser.Get(authorize.substr(service.url().size()));
    ASSERT_TRUE(form && form->status == 200);
    ASSERT_NE(form->body.find("Autoriser"), std::string::npos);
    httplib::Params fields{{"email", kDemoEmail}, {"password", kDemoPassword}};
    const std::string query = authorize.substr(authorize.find('?') + 1);
    for (std::size_t at = 0; at <= query.size();) {
      const auto amp = std::min(query.find('&', at), query.size());
      const std::string pair = query.substr(at, amp - at);
      const auto eq = pair.find('=');
      fields.emplace(rt::form_decode(pair.substr(0, eq)),
                     rt::form_decode(pair.substr(eq + 1)));
      at = amp + 1;
    }
    const auto approved = browser.Post("/desktop/authorize", fields);
    ASSERT_TRUE(approved);
    ASSERT_EQ(approved->status / 100, 3) << approved->body;
    const std::string link = approved->get_header_value("Location");
    ASSERT_TRUE(link.starts_with("velka://drive-auth?")) << link;

    // The system hands the link to a second start, which passes it on and ends.
    EXPECT_EQ(second_start({link}), 0);
    wait_until_up_to_date(page);
    EXPECT_TRUE(app.credentials->lookup(app::kCredentialService, service.url()).has_value());
    quit_from_tray(Tray(desktop));
  });
  EXPECT_EQ(status, 0);
}


// A server that takes the connection and never answers (a hung server, a captive portal): the
// busy form frees itself within the bound, in French, and "Annuler" frees it at once.
TEST(Acceptance, SignInAgainstAServerThatNeverAnswersFreesTheForm) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  ASSERT_EQ(setenv(app::kSignInTimeoutVariable, "3", 1), 0);

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    service.freeze();
    const auto sent = Clock::now();
    sign_in_with_password(page, service.url());
    ASSERT_TRUE(eventually([&] { return page.text().find("Connexion…") != std::string::npos; },
                           std::chrono::milliseconds(10)));
    EXPECT_EQ(page.text().find("Ouverture du navigateur"), std::string::npos)
        << "the password route's busy label";
    page.eval("document.querySelector('form button[type=submit]').scrollIntoView(); return ''");
    screenshot(shell, kDriveWindow, "sign-in-busy");
    ASSERT_TRUE(eventually([&] { return !page.errors().empty(); }, std::chrono::milliseconds(20)))
        << page.text();
    std::printf("the form was free %lld ms after the sign-in was sent (bound 3 s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - sent)
                                           .count()));
    EXPECT_NE(page.errors().find("ne répond pas"), std::string::npos) << page.errors();
    EXPECT_EQ(page.screen(), "login");
    screenshot(shell, kDriveWindow, "sign-in-no-answer");

    // Again, with "Annuler" on the busy form.
    ASSERT_TRUE(page.click("Se connecter par mot de passe"));
    ASSERT_TRUE(eventually([&] { return page.click("Annuler"); }, std::chrono::milliseconds(10)));
    ASSERT_TRUE(eventually(
        [&] { return page.text().find("Se connecter par mot de passe") != std::string::npos; },
        std::chrono::milliseconds(10)))
        << page.text();
    // Freed by the cancel, not by the bound: that would have said the server does not answer.
    EXPECT_EQ(page.errors(), "");

    // The server back: the same form signs in.
    service.thaw();
    ASSERT_TRUE(page.click("Se connecter par mot de passe"));
    wait_until_up_to_date(page);
    quit_from_tray(Tray(desktop));
  });
  unsetenv(app::kSignInTimeoutVariable);
  EXPECT_EQ(status, 0);
}

// No browser is registered: the page shows the link to open by hand, and the route finishes
// through it; a browser made default meanwhile is used at the next try without a restart.
TEST(Acceptance, WithoutADefaultBrowserTheAuthorizeLinkIsShown) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  // The machine's own browsers are taken out of the session's handlers for web addresses.
  std::string removed;
  for (const auto& entry : fs::directory_iterator("/usr/share/applications")) {
    if (read_file(entry.path()).find("x-scheme-handler/http") != std::string::npos) {
      removed += entry.path().filename().string() + ";";
    }
  }
  write_file(scratch() / "config" / "mimeapps.list",
             "[Removed Associations]\nx-scheme-handler/http=" + removed +
                 "\nx-scheme-handler/https=" + removed + "\n");

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    page.fill("server", service.url());
    ASSERT_TRUE(page.click("Se connecter via le navigateur"));
    ASSERT_TRUE(eventually([&] { return !page.value_of("authorize-url").empty(); }))
        << page.text() << " / " << page.errors();
    const std::string shown = page.value_of("authorize-url");
    EXPECT_TRUE(shown.starts_with(service.url() + "/desktop/authorize?")) << shown;
    EXPECT_NE(page.text().find("Aucun navigateur n'a pu être ouvert"), std::string::npos);
    EXPECT_EQ(page.text().find("Operation not supported"), std::string::npos) << page.text();
    EXPECT_EQ(page.errors(), "");
    ASSERT_TRUE(page.click("Copier le lien"));
    ASSERT_TRUE(eventually([&] { return page.text().find("Lien copié.") != std::string::npos; }))
        << page.text();
    screenshot(shell, kDriveWindow, "no-browser-link");

    // A browser registered while the program runs is found at the next try.
    ASSERT_TRUE(page.click("Annuler"));
    const fs::path opened = install_recording_browser();
    ASSERT_TRUE(page.click("Se connecter via le navigateur"));
    std::string authorize;
    ASSERT_TRUE(eventually([&] {
      authorize = read_file(opened);
      return !authorize.empty();
    })) << page.text();
    authorize = authorize.substr(0, authorize.find('\n'));
    ASSERT_TRUE(eventually([&] { return page.text().find("En attente") != std::string::npos; }));
    EXPECT_EQ(page.value_of("authorize-url"), "");

    // Finished by hand in "another browser": the approval's link reaches a second start.
    httplib::Client browser(service.url());
    httplib::Params fields{{"email", kDemoEmail}, {"password", kDemoPassword}};
    const std::string query = authorize.substr(authorize.find('?') + 1);
    for (std::size_t at = 0; at <= query.size();) {
      const auto amp = std::min(query.find('&', at), query.size());
      const std::string pair = query.substr(at, amp - at);
      const auto eq = pair.find('=');
      fields.emplace(rt::form_decode(pair.substr(0, eq)), rt::form_decode(pair.substr(eq + 1)));
      at = amp + 1;
    }
    const auto approved = browser.Post("/desktop/authorize", fields);
    ASSERT_TRUE(approved);
    const std::string link = approved->get_header_value("Location");
    ASSERT_TRUE(link.starts_with("velka://drive-auth?")) << link;
    EXPECT_EQ(second_start({link}), 0);
    wait_until_up_to_date(page);
    quit_from_tray(Tray(desktop));
  });
  EXPECT_EQ(status, 0);
}

// What the status screen shows of real cycles: one French line per cycle that did something,
// none for idle polls, a running count while many files go up; then Paramètres with the real
// folder, the e-mail and a sign-out that asks first and keeps the server.
TEST(Acceptance, ActivityListAndSettingsShowWhatSyncs) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});

  const int status = run_program([&](Shell& shell, app::DriveApp&) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    sign_in_with_password(page, service.url());
    wait_until_up_to_date(page);
    auto lines = [&] {
      return page.eval("return String(document.querySelectorAll('.activity-item').length)");
    };
    EXPECT_EQ(lines(), "0") << "the first cycle had nothing to do: " << page.text();

    // Many files at once: the count runs while they go up.
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
      write_file(sync_folder() / ("lot " + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
    }
    bool counted = eventually(
        [&] { return page.text().find("Transfert en cours : ") != std::string::npos; },
        std::chrono::milliseconds(1), std::chrono::seconds(60));
    if (counted) screenshot(shell, kDriveWindow, "running-count");
    EXPECT_TRUE(counted) << page.text();
    ASSERT_TRUE(eventually([&] {
      return page.text().find("fichiers envoyés") != std::string::npos &&
             page.badge() == "À jour";
    })) << page.text();
    const std::string after_uploads = lines();

    // Idle polls and syncs that find nothing add no line.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(page.click("Synchroniser maintenant"));
      wait_until_up_to_date(page);
    }
    EXPECT_EQ(lines(), after_uploads);
    EXPECT_EQ(page.text().find("uploaded="), std::string::npos) << page.text();
    screenshot(shell, kDriveWindow, "activity");

    ASSERT_TRUE(page.click("Paramètres"));
    ASSERT_TRUE(eventually([&] {
      return page.text().find("Dossier actuel : " + sync_folder().string()) != std::string::npos;
    })) << page.text();
    EXPECT_NE(page.text().find(kDemoEmail), std::string::npos) << page.text();
    EXPECT_EQ(page.text().find("stub"), std::string::npos) << page.text();
    EXPECT_EQ(page.text().find("Dossier par défaut"), std::string::npos) << page.text();
    screenshot(shell, kDriveWindow, "settings");

    ASSERT_TRUE(page.click("Se déconnecter"));
    ASSERT_TRUE(eventually([&] { return page.click("Annuler"); }));
    EXPECT_EQ(page.screen(), "settings");
    ASSERT_TRUE(page.click("Se déconnecter"));
    ASSERT_TRUE(eventually([&] {
      return page.text().find("vos fichiers restent dans " + sync_folder().string()) !=
             std::string::npos;
    })) << page.text();
    screenshot(shell, kDriveWindow, "sign-out-confirm");
    ASSERT_TRUE(eventually([&] {
      return page.eval("const b = document.querySelector('[data-block=confirm-sign-out] "
                       ".btn-primary'); if (!b) return 'no'; b.click(); return 'yes'") == "yes";
    }));
    ASSERT_TRUE(eventually([&] { return page.screen() == "login"; }));
    EXPECT_EQ(page.value_of("server"), service.url()) << "the server is kept";
    end_program(shell, 0);
  });
  EXPECT_EQ(status, 0);
}

// No tray host: the drive window says once that closing it quits, and closing it ends the
// program after its engine stopped.
TEST(Acceptance, WithoutATrayHostClosingTheDriveWindowQuits) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({.tray_host = false});

  const int status = run_program([&](Shell& shell, app::DriveApp& app) {
    DrivePage page(shell);
    ASSERT_TRUE(eventually([&] { return page.ready(); }));
    sign_in_with_password(page, service.url());
    wait_until_up_to_date(page);
    ASSERT_TRUE(eventually([&] {
      return page.text().find("fermer cette fenêtre quitte Velka Drive") != std::string::npos;
    })) << page.text();
    screenshot(shell, kDriveWindow, "no-tray-close-notice");
    ASSERT_TRUE(page.click("Compris"));
    EXPECT_EQ(page.text().find("fermer cette fenêtre quitte"), std::string::npos);
    // The main window's close only hides it: the drive window is the one that quits.
    gtk_window_close(shell.window(app::kMainWindow));
    close_window_to_quit(shell, kDriveWindow);
    (void)app;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace darsk::acceptance
