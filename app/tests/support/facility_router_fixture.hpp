// The facility router as the page's calls reach it, for the tests of its commands: a data folder
// in a temporary folder, a notifier and a URL opener that record what they are asked, the opener's
// two allowed origins, and a call that answers "ok <value>" or "err <text>".
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "darsk/app/facilities/facility_router.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::app::facilities {

class RecordingNotifier : public Notifier {
 public:
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    notices.emplace_back(std::string(title) + "|" + std::string(body));
  }
  std::mutex mutex;
  std::vector<std::string> notices;
};

class RecordingOpener : public UrlOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> opened;
};

struct FacilityRouterFixture : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  darsk::testing::TempDir temp;
  std::filesystem::path data = temp.path() / "ai.velka.app";
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  FacilityParts parts(UpdateSettings update = {}) {
    FacilityParts p;
    p.fs_scope = FsScope({data});
    p.store_folder = data / "stores";
    p.notifier = notifier;
    p.opener = opener;
    p.opener_origins = {*OriginPattern::parse("https://app.velka.ai/*"),
                        *OriginPattern::parse("https://accounts.velka.ai/*")};
    p.update_settings = std::move(update);
    return p;
  }

  // "ok <value>" or "err <text>".
  static std::string call(rt::Runtime& rt, FacilityRouter& router, const std::string& command,
                          const std::string& args) {
    const auto result = rt::block_on(rt, router.run(command, nlohmann::json::parse(args)));
    return result ? "ok " + result->dump() : "err " + result.error();
  }
  std::string call(FacilityRouter& router, const std::string& command, const std::string& args) {
    return call(runtime, router, command, args);
  }
};

}  // namespace darsk::app::facilities
