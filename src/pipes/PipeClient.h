// One request and its reply, as a client sends it.
#pragma once

#include <cstdint>

#include "qor/pipes/QORNamedPipesClient.h"

namespace qorpipes {

HRESULT SendRequest(const char16_t* pipe, const void* data, std::uint32_t bytes,
                    PipeReplyCallback callback, void* context);

}  // namespace qorpipes
