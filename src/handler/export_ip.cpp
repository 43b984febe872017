#include "handler/export_ip.h"

#include "core/strings/strings.h"

namespace tav::handler {

std::string ExportIp(std::string_view forwarded_for, std::string_view real_ip, std::string_view peer) {
  if (!forwarded_for.empty()) {
    return std::string(strings::TrimSpace(forwarded_for.substr(0, forwarded_for.find(','))));
  }
  if (!real_ip.empty()) return std::string(real_ip);
  // An IPv6 peer is written "[addr]:port"; its address is the bracketed part, not the text before
  // the first colon.
  if (!peer.empty() && peer.front() == '[') {
    auto close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
  }
  return std::string(peer.substr(0, peer.find(':')));
}

std::string getExportIp(const http::RequestContext& ctx) {
  return ExportIp(ctx.Header("X-Forwarded-For"), ctx.Header("X-Real-IP"), ctx.PeerAddress());
}

}  // namespace tav::handler
