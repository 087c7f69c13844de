#include "darsk/api/wire.hpp"
namespace darsk::api {
DecodeResult<SnapshotPage> read_snapshot_page(std::string_view) { return std::unexpected(DecodeError{}); }
DecodeResult<ChangesPage> read_changes_page(std::string_view) { return std::unexpected(DecodeError{}); }
DecodeResult<NodeDto> read_node_envelope(std::string_view) { return std::unexpected(DecodeError{}); }
DecodeResult<UploadEnvelope> read_upload_envelope(std::string_view) { return std::unexpected(DecodeError{}); }
DecodeResult<UploadSession> read_upload_session(std::string_view) { return std::unexpected(DecodeError{}); }
DecodeResult<PartsReceived> read_parts_received(std::string_view) { return std::unexpected(DecodeError{}); }
DecodeResult<DeviceTokenResponse> read_device_token_response(std::string_view) { return std::unexpected(DecodeError{}); }
}
