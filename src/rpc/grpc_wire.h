#pragma once
// The parts of gRPC's HTTP/2 mapping that the native transport writes and reads, as plain functions:
// the time-out header, the status message's percent-encoding, the status a reply without grpc-status
// stands for, the statuses of stream resets, and the 5-byte prefix of a length-prefixed message.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tav::rpc {

// gRPC status codes, as numbers (grpc::StatusCode without the library's header).
enum GrpcCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The largest reply message either transport takes (the library's default).
inline constexpr uint32_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;

// The value of the grpc-timeout header for the time left: at most eight digits and the finest unit
// that holds them (n, u, m, S, M, H), rounded up so that the server never sees less time than the
// client allows. Time already past gives "1n".
std::string GrpcTimeoutValue(std::chrono::nanoseconds left);
// The time a grpc-timeout value gives; nothing when it is not one.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// grpc-message: bytes outside printable ASCII and '%' are written as %XX.
std::string PercentEncode(std::string_view text);
// The reverse; an escape that is not two hex digits stays as it stands.
std::string PercentDecode(std::string_view text);

// The status of a reply that ended without grpc-status, from its HTTP status (gRPC's table).
GrpcCode CodeOfHttpStatus(int http_status);
// The status of a stream reset by the server (RST_STREAM error code) before its status came.
GrpcCode CodeOfResetStream(uint32_t http2_error);

// grpc-status text to a code; nothing for text that is not a number.
std::optional<int> ParseGrpcStatus(std::string_view value);

// The 5-byte prefix of a message: the compressed flag and the length, big-endian.
inline constexpr size_t kMessagePrefixBytes = 5;
void PutMessagePrefix(uint8_t* out, bool compressed, uint32_t length);

// Values of "-bin" metadata travel base64-encoded: sent without padding, read with or without it.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// True for a content-type of gRPC ("application/grpc", "application/grpc+proto", ...).
bool IsGrpcContentType(std::string_view content_type);

}  // namespace tav::rpc
