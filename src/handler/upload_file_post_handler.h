#pragma once
// The plain upload route departs from the common pattern in one way: version 1 writes its own log
// lines around the logic (the start at debug level, a parse or logic failure at error level);
// version 2 writes none.
#include <memory>

#include "core/http/body_stream.h"
#include "handler/route.h"

namespace tav::handler {

HandlerMaker UploadFilePostHandler(std::shared_ptr<const svc::ServiceContext> svc);

// The limits of the upload routes' streamed bodies, from the upload module's settings (their
// defaults when the module is not configured: its routes then read no body).
http::StreamLimits UploadStreamLimits(const svc::ServiceContext& svc);

}  // namespace tav::handler
