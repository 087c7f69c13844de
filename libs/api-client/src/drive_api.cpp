// The streamed download of DriveApi implementations that only hold content whole.

#include "darsk/api/drive_api.hpp"

#include <algorithm>

#include "darsk/rt/notify.hpp"

namespace darsk::api {
namespace {

// The size of the pieces handed to the chain, as a link would deliver them.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

}  // namespace

ApiTask<DownloadedHead> DriveApi::download_to(std::string node_id,
                                              std::shared_ptr<BodyChain> body) {
  auto got = co_await download(std::move(node_id), std::nullopt);
  if (!got) {
    body->stop();
    co_return std::unexpected(std::move(got.error()));
  }
  // Poked by the writer's thread when it has made room after a refused offer; a poke before the
  // wait is kept.
  auto room = std::make_shared<rt::Notify>();
  body->set_room_callback([room] { room->poke(); });
  std::span<const std::uint8_t> rest(got->bytes);
  while (!rest.empty()) {
    const auto piece = rest.first(std::min(rest.size(), kPieceBytes));
    switch (body->offer(piece)) {
      case BodyChain::Offer::Taken:
        rest = rest.subspan(piece.size());
        break;
      case BodyChain::Offer::Full:
        co_await room->wait();
        break;
      case BodyChain::Offer::Closed:
        co_return std::unexpected(ApiError::transient(std::string(kDecodeBodyText)));
    }
  }
  if (!body->end()) co_return std::unexpected(ApiError::transient(std::string(kDecodeBodyText)));
  co_return DownloadedHead{std::move(got->etag), std::move(got->content_hash)};
}

}  // namespace darsk::api
