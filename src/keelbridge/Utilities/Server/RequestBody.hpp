#pragma once
// Decoding of request bodies into API records: a body that does not decode is the client's
// fault, so it answers 400 with a message that names the failing key.

#include <string_view>

#include "Http/HttpError.hpp"
#include "Models/Codec.hpp"

namespace keelbridge {

template <class T>
T decodeRequestBody(std::string_view body) {
  try {
    return Models::decode<T>(body);
  } catch (const Models::DecodingError& e) {
    throw Http::HttpError(400, e.what());
  }
}

}  // namespace keelbridge
