#pragma once
// A request body that gives one text in a single piece.

#include <optional>
#include <string>

#include "Http/Request.hpp"

namespace keelbridge::test {

class StringBody : public Http::BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Http::awaitable<std::optional<std::string>> next(std::size_t) override {
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return text_;
  }

 private:
  std::string text_;
  bool done_ = false;
};

}  // namespace keelbridge::test
