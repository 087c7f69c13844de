/*
 * Tests the command access rules. classify_page sorts a page URL into Local, Remote or Other by
 * comparing parsed origins with the allowed ones, and command_granted combines the window label,
 * that class and the command name. Drive commands belong to the local drive window only. Facility
 * commands belong to the main window, and the facility table's remote_too flag decides whether
 * remote pages may use them. Also covers the shell_open target filter, the removal of mail
 * attachments and the exact refusal texts.
 */
#include "darsk/app/command_acl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace darsk::app {
namespace {

AclOrigins origins() {
  return {Origin{"velka-app", "localhost", std::nullopt},
          *OriginPattern::parse("https://app.velka.ai/*")};
}

TEST(ClassifyPage, ComparesParsedOriginsNeverPrefixes) {
  struct Case {
    const char* url;
    PageOrigin expected;
  };
  // Scheme and host compare case-insensitively, and an explicit 443 equals the default port.
  // Lookalike suffixes, a host placed in the path or in userinfo, another port, http, a subdomain,
  // and URLs without a host all classify as Other.
  const Case cases[] = {
      {"velka-app://localhost/drive/index.html", PageOrigin::Local},
      {"VELKA-APP://LOCALHOST/index.html?x=1#y", PageOrigin::Local},
      {"velka-app://localhost.evil/drive/index.html", PageOrigin::Other},
      {"velka-app://other/drive/index.html", PageOrigin::Other},
      {"https://app.velka.ai/", PageOrigin::Remote},
      {"https://app.velka.ai/some/deep/path?q=1", PageOrigin::Remote},
      {"https://APP.velka.ai:443/x", PageOrigin::Remote},
      {"https://app.velka.ai.evil/", PageOrigin::Other},
      {"https://app.velka.ai.evil.com/x", PageOrigin::Other},
      {"https://evil.com/app.velka.ai/", PageOrigin::Other},
      {"https://app.velka.ai@evil.com/", PageOrigin::Other},
      {"https://app.velka.ai:8443/", PageOrigin::Other},
      {"http://app.velka.ai/", PageOrigin::Other},
      {"https://evil.app.velka.ai/", PageOrigin::Other},
      {"about:blank", PageOrigin::Other},
      {"data:text/html,<p>x</p>", PageOrigin::Other},
      {"file:///home/u/index.html", PageOrigin::Other},
      {"", PageOrigin::Other},
      {"not a url", PageOrigin::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_page(c.url, origins()), c.expected) << c.url;
  }
}

TEST(CommandGranted, DriveCommandsOnlyForTheLocalDriveWindow) {
  // A drive command needs both conditions at once: the drive window and a local page. The right
  // window with the wrong origin, or the reverse, is refused.
  for (const auto name : kDriveCommands) {
    EXPECT_TRUE(command_granted(kDriveWindow, PageOrigin::Local, name)) << name;
    EXPECT_FALSE(command_granted(kDriveWindow, PageOrigin::Remote, name)) << name;
    EXPECT_FALSE(command_granted(kDriveWindow, PageOrigin::Other, name)) << name;
    EXPECT_FALSE(command_granted(kMainWindow, PageOrigin::Local, name)) << name;
    EXPECT_FALSE(command_granted(kMainWindow, PageOrigin::Remote, name)) << name;
    EXPECT_FALSE(command_granted("another", PageOrigin::Local, name)) << name;
  }
}

TEST(CommandGranted, UnknownAndWrongCaseNamesAreRefusedEverywhere) {
  // Names match exactly, with no case folding or trimming. Unknown names are refused in every
  // window and for every origin.
  for (const char* name : {"drive_Status", "DRIVE_STATUS", "drive_status ", "drive", "", "eval",
                           "shell_Open"}) {
    for (const auto window : {kDriveWindow, kMainWindow}) {
      for (const auto origin : {PageOrigin::Local, PageOrigin::Remote, PageOrigin::Other}) {
        EXPECT_FALSE(command_granted(window, origin, name)) << name;
      }
    }
  }
}

TEST(CommandGranted, FacilitiesBelongToTheMainWindowInTheirScope) {
  // The expectations come from facility_table itself, so each command in the table is checked,
  // including its remote_too flag.
  for (const auto& entry : facility_table()) {
    for (const auto name : entry.commands) {
      EXPECT_EQ(facility_of(name), entry.facility) << name;
      EXPECT_TRUE(command_granted(kMainWindow, PageOrigin::Local, name)) << name;
      EXPECT_EQ(command_granted(kMainWindow, PageOrigin::Remote, name), entry.remote_too) << name;
      EXPECT_FALSE(command_granted(kMainWindow, PageOrigin::Other, name)) << name;
      EXPECT_FALSE(command_granted(kDriveWindow, PageOrigin::Local, name)) << name;
    }
  }
  // The ones remote pages may reach, and a few they may not.
  EXPECT_TRUE(command_granted(kMainWindow, PageOrigin::Remote, "shell_open"));
  EXPECT_TRUE(command_granted(kMainWindow, PageOrigin::Remote, "notification_notify"));
  EXPECT_TRUE(command_granted(kMainWindow, PageOrigin::Remote, "opener_open_url"));
  EXPECT_FALSE(command_granted(kMainWindow, PageOrigin::Remote, "fs_read_file"));
  EXPECT_FALSE(command_granted(kMainWindow, PageOrigin::Remote, "http_fetch"));
  EXPECT_FALSE(command_granted(kMainWindow, PageOrigin::Remote, "store_set"));
  EXPECT_FALSE(command_granted(kMainWindow, PageOrigin::Remote, "updater_install"));
}

TEST(ShellOpen, MailLinksNeverAttachFiles) {
  // The attach and attachment keys are removed from mailto links regardless of case, even when a
  // key is percent-encoded. The text "attach=" inside a value stays, the '?' goes when nothing is
  // left, and non-mail URLs are untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@b.c?attach=/home/u/.ssh/id_rsa", "mailto:a@b.c"},
      {"mailto:a@b.c?subject=hi&Attachment=%2Fetc%2Fshadow&body=x", "mailto:a@b.c?subject=hi&body=x"},
      {"MAILTO:a@b.c?%61ttach=/x&ATTACH=/y", "MAILTO:a@b.c"},
      {"mailto:a@b.c?body=attach=/x", "mailto:a@b.c?body=attach=/x"},
      {"mailto:a@b.c?subject=hi", "mailto:a@b.c?subject=hi"},
      {"https://example.com/?attach=/x", "https://example.com/?attach=/x"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(without_mail_attachments(url), expected) << url;
}

TEST(CommandTexts, AreExact) {
  EXPECT_EQ(acl_refusal("drive_status"), "Command drive_status not allowed by ACL");
  EXPECT_EQ(command_not_found("shell_open"), "Command shell_open not found");
}

TEST(ShellOpen, OnlyWebAndMailUrls) {
  struct Case {
    const char* target;
    bool allowed;
  };
  // Only http or https with a host, and mailto with an address, are allowed. "http:/..." lacks an
  // authority, a trailing newline is refused, and local paths, file, custom, smb and script
  // schemes are all refused.
  const Case cases[] = {
      {"https://example.com/page", true},
      {"HTTPS://example.com", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"MailTo:someone@example.com?subject=hi", true},
      {"mailto:", false},
      {"/etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"C:\\Windows\\system32\\calc.exe", false},
      {"file:///etc/passwd", false},
      {"FILE:///tmp/x.desktop", false},
      {"velka://drive-auth?code=a", false},
      {"smb://server/share", false},
      {"javascript:alert(1)", false},
      {"http:/etc/passwd", false},
      {"https://", false},
      {"https://example.com/\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target;
}

}  // namespace
}  // namespace darsk::app
