#pragma once
// The local-user route departs from the common pattern in its reply only: on version 2 the text
// "403" from the logic is answered as a refusal (status 403, "Forbidden" and a line end, plain
// text), where version 1 writes it as any other text with status 200.
#include <string>

#include "core/errors/error.h"
#include "core/http/response.h"
#include "handler/route.h"

namespace tav::handler {

struct LocalUserPostReply {
  http::Response operator()(const errors::Result<std::string>& r, Version v) const;
};

}  // namespace tav::handler
