/*
 * Runs the page's named facility commands as coroutines on the runtime's executor and hands each
 * outcome to the caller's reply. Arguments are read through an ArgReader, and its first error
 * becomes a refusal before any work starts. File, store, fetch-send and open-url work moves onto
 * blocking threads through spawn_blocking. Deep links, notifications and fetch open, cancel and
 * read_body answer inline. The updater commands share checked_release_ and verified_update_ under
 * update_mutex_, so a check must come before a download, and a download before an install.
 */
#include "darsk/app/facilities/facility_router.hpp"

#include <algorithm>

#include "darsk/app/command_acl.hpp"
#include "darsk/app/facilities/facility_args.hpp"
#include "darsk/rt/spawn_blocking.hpp"

namespace darsk::app::facilities {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;

// Every command this router claims. serves searches it linearly, and dispatch turns away any name
// that is not listed here.
constexpr std::string_view kServed[] = {
    "deep_link_get_current",
    "fs_read_file",
    "fs_read_text_file",
    "fs_read_dir",
    "fs_exists",
    "fs_stat",
    "http_fetch",
    "http_fetch_send",
    "http_fetch_cancel",
    "http_fetch_read_body",
    "store_get",
    "store_set",
    "store_has",
    "store_delete",
    "store_clear",
    "store_keys",
    "store_save",
    "updater_check",
    "updater_download",
    "updater_install",
    "notification_is_permission_granted",
    "notification_request_permission",
    "notification_notify",
    "opener_open_url",
};

// The page's value as the store keeps it (the bridge hands objects over with sorted members).
ordered_json to_ordered(const json& value) {
  // Round-trips through compact text, with ensure_ascii off and invalid UTF-8 replaced rather than
  // thrown on. Parsing that text gives an ordered_json whose members keep the order in which they
  // appear.
  return ordered_json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Lifts a facility's expected into a CommandResult. An error string passes through, a void success
// becomes JSON null, and any other value is converted to ordered_json.
template <class T>
CommandResult answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return ordered_json(nullptr);
  } else {
    return ordered_json(std::move(*result));
  }
}

// Flattens spawn_blocking's outcome. A failure of the blocking task itself becomes its message;
// otherwise the task's own CommandResult, success or error, is returned as it is.
CommandResult joined(rt::JoinResult<CommandResult> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

}  // namespace

// store_ reads parts_.store_folder, so it depends on parts_ being declared before store_ and
// therefore initialised from the moved-in parts first.
FacilityRouter::FacilityRouter(rt::Runtime& runtime, FacilityParts parts)
    : runtime_(runtime), parts_(std::move(parts)), store_(parts_.store_folder) {}

bool FacilityRouter::serves(std::string_view command) {
  return std::ranges::find(kServed, command) != std::end(kServed);
}

// An unserved command returns false without touching reply. Otherwise run starts detached under
// spawn_call, dispatch returns true at once, and the answer arrives later through reply.
bool FacilityRouter::dispatch(std::string command, json args, CommandReply reply) {
  if (!serves(command)) return false;
  // A separate copy is needed because command is moved into run within the same call, and the
  // order in which arguments are evaluated is unspecified.
  std::string name = command;
  spawn_call(runtime_.executor(), std::move(name), run(std::move(command), std::move(args)),
             std::move(reply));
  return true;
}

awaitable<CommandResult> FacilityRouter::run(std::string command, json args) {
  ArgReader r(command, args);
  // Called only after r.error() has reported a failure, so the optional it dereferences holds the
  // message.
  const auto refused = [&r]() -> CommandResult { return std::unexpected(*r.error()); };

  if (command == "deep_link_get_current") {
    // An empty list answers null rather than an empty array.
    if (parts_.start_links.empty()) co_return ordered_json(nullptr);
    co_return ordered_json(parts_.start_links);
  }

  if (command.starts_with("fs_")) {
    // Every fs_ command takes a path, so a missing or mistyped one is refused before any blocking
    // work is scheduled.
    std::string path = r.text("path");
    if (r.error()) co_return refused();
    // command and path are captured by value because the lambda runs on another thread after this
    // frame has suspended.
    auto body = [this, command, path = std::move(path)]() -> CommandResult {
      const FsScope& scope = parts_.fs_scope;
      if (command == "fs_read_file") return answer(read_file(scope, path));
      if (command == "fs_read_text_file") return answer(read_text_file(scope, path));
      if (command == "fs_read_dir") return answer(read_dir(scope, path));
      if (command == "fs_exists") return answer(exists(scope, path));
      // The fall-through case is fs_stat, the last fs_ name in kServed.
      return answer(stat(scope, path));
    };
    co_return joined(co_await rt::spawn_blocking(runtime_, std::move(body)));
  }

  // Only validates and registers the request and answers its numeric id. Nothing goes over the
  // network until http_fetch_send.
  if (command == "http_fetch") {
    std::string url = r.text("url");
    auto method = r.optional_text("method");
    auto headers = r.optional_object("headers");
    auto request_body = r.optional_text("body");
    if (r.error()) co_return refused();
    auto request =
        make_fetch_request(std::move(method), std::move(url), headers, std::move(request_body));
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return ordered_json(fetch_.open(std::move(*request)));
  }
  // The remaining http_fetch_ commands all address a request by its rid.
  if (command.starts_with("http_fetch_")) {
    const std::uint64_t id = r.id("rid");
    if (r.error()) co_return refused();
    if (command == "http_fetch_cancel") {
      fetch_.cancel(id);
      co_return ordered_json(nullptr);
    }
    if (command == "http_fetch_read_body") co_return answer(fetch_.read_body(id));
    // Sending blocks for the whole transfer, redirects included. The answer carries status,
    // headers and rid but no body; the body is collected afterwards with http_fetch_read_body.
    auto body = [this, id]() -> CommandResult {
      auto response = fetch_.send(id);
      if (!response) return std::unexpected(std::move(response.error()));
      return fetch_response_json(*response, id);
    };
    co_return joined(co_await rt::spawn_blocking(runtime_, std::move(body)));
  }

  if (command.starts_with("store_")) {
    std::string path = r.text("path");
    // Only these four take a key. store_clear, store_keys and store_save act on the whole store
    // named by path.
    const bool keyed = command == "store_get" || command == "store_set" || command == "store_has" ||
                       command == "store_delete";
    std::string key = keyed ? r.text("key") : std::string();
    json value = command == "store_set" ? r.value("value") : json();
    if (r.error()) co_return refused();
    auto body = [this, command, path = std::move(path), key = std::move(key),
                 value = std::move(value)]() -> CommandResult {
      if (command == "store_get") return answer(store_.get(path, key));
      // The page's value is re-ordered before it is stored, so the file keeps the member order of
      // the bridge's text.
      if (command == "store_set") return answer(store_.set(path, key, to_ordered(value)));
      if (command == "store_has") return answer(store_.has(path, key));
      if (command == "store_delete") return answer(store_.remove(path, key));
      if (command == "store_clear") return answer(store_.clear(path));
      if (command == "store_keys") return answer(store_.keys(path));
      // The fall-through case is store_save.
      return answer(store_.save(path));
    };
    co_return joined(co_await rt::spawn_blocking(runtime_, std::move(body)));
  }

  if (command.starts_with("updater_")) co_return co_await run_updater(command);

  // Permission is reported as granted without asking anything.
  if (command == "notification_is_permission_granted") co_return ordered_json(true);
  if (command == "notification_request_permission") co_return ordered_json("granted");
  if (command == "notification_notify") {
    std::string title = r.text("title");
    auto text = r.optional_text("body");
    if (r.error()) co_return refused();
    // The page's body is plain text; the notification server would read markup in it.
    if (parts_.notifier)
      parts_.notifier->notify(title, escape_notification_markup(text.value_or("")));
    co_return ordered_json(nullptr);
  }

  if (command == "opener_open_url") {
    std::string url = r.text("url");
    if (r.error()) co_return refused();
    // The remote page may call this too: held to the two origins it has any business opening.
    const bool allowed =
        shell_open_allowed(url) && std::ranges::any_of(parts_.opener_origins, [&](const auto& o) {
          return o.matches(url);
        });
    // The URL must pass shell_open_allowed and match at least one configured origin, so an empty
    // origin list refuses every URL.
    if (!allowed) co_return std::unexpected(std::string(kOpenerRefused));
    if (!parts_.opener) co_return std::unexpected(std::string("no opener"));
    // The opener and the URL are captured by copy and by move, so the blocking thread does not
    // reach back into this frame.
    auto body = [opener = parts_.opener, url = std::move(url)]() -> CommandResult {
      auto opened = opener->open_url(url);
      if (!opened) return std::unexpected(std::move(opened.error()));
      return ordered_json(nullptr);
    };
    co_return joined(co_await rt::spawn_blocking(runtime_, std::move(body)));
  }

  // A command that matches no branch gets command_not_found's message as its error.
  co_return std::unexpected(command_not_found(command));
}

awaitable<CommandResult> FacilityRouter::run_updater(const std::string& command) {
  // A fresh Updater is built from the settings on every updater call. Only checked_release_ and
  // verified_update_ persist from one call to the next.
  auto updater = Updater::build(parts_.update_settings);
  if (!updater) co_return std::unexpected(updater.error().message());

  if (command == "updater_check") {
    auto found = co_await updater->check(runtime_);
    if (!found) co_return std::unexpected(found.error().message());
    // The lock is taken only after the await, so no mutex is held across a suspension. A new check
    // also discards any download verified earlier.
    std::lock_guard lock(update_mutex_);
    checked_release_ = *found;
    verified_update_.reset();
    // *found is itself optional, and when there is no newer release the answer is null.
    if (!*found) co_return ordered_json(nullptr);
    ordered_json release = ordered_json::object();
    release["version"] = (*found)->version;
    release["currentVersion"] = parts_.update_settings.current_version;
    co_return release;
  }

  if (command == "updater_download") {
    std::optional<Release> release;
    {
      std::lock_guard lock(update_mutex_);
      // The release is copied out under the lock so that the long download runs without holding
      // it.
      release = checked_release_;
    }
    if (!release) co_return std::unexpected(std::string("no update to download: check first"));
    auto bytes = co_await updater->download(runtime_, *release);
    if (!bytes) co_return std::unexpected(bytes.error().message());
    auto verified = updater->verify(std::move(*bytes), *release);
    if (!verified) co_return std::unexpected(verified.error().message());
    std::lock_guard lock(update_mutex_);
    // Held as a shared_ptr to const so that install can copy the pointer under the lock and then
    // use the update without holding the lock.
    verified_update_ = std::make_shared<const VerifiedUpdate>(std::move(*verified));
    co_return ordered_json(nullptr);
  }

  // Reached only by updater_install, the one remaining updater name in kServed.
  std::shared_ptr<const VerifiedUpdate> verified;
  {
    std::lock_guard lock(update_mutex_);
    verified = verified_update_;
  }
  if (!verified)
    co_return std::unexpected(std::string("no verified update to install: download first"));
  auto installed = co_await updater->install(runtime_, *verified);
  if (!installed) co_return std::unexpected(installed.error().message());
  std::lock_guard lock(update_mutex_);
  // Both are cleared after a successful install, so installing again requires a fresh check and
  // download.
  checked_release_.reset();
  verified_update_.reset();
  co_return ordered_json(nullptr);
}

}  // namespace darsk::app::facilities
