/*
 * Reads and writes the container label that lists its anonymous volumes, and deletes such volumes,
 * trying again while they are in use. remove() gets the deletion itself as a callable, for which
 * deleteIfAnonymous() builds one, and sorts failures with isInUse() and VolumeNotFound::matches().
 * Both tests look for the typed volume error first and fall back on the error code and message
 * text.
 */
#include "Utilities/Create/ContainerAnonymousVolumes.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/Volume.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace keelbridge {

namespace {

std::vector<std::string> sortedUnique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// An exception_ptr can be examined only by rethrowing it. Errors that are not a HostError count as
// no match; the pointer must not be null.
template <class Test>
bool hostErrorMatches(const std::exception_ptr& error, Test test) {
  try {
    std::rethrow_exception(error);
  } catch (const hostservice::HostError& e) {
    return test(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::vector<std::string> ContainerAnonymousVolumes::names(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(label);
  if (it == labels.end()) return {};
  // With exceptions switched off, malformed text parses to a discarded value, which is no array
  // and so ends in the empty list.
  auto json = nlohmann::json::parse(it->second, nullptr, false);
  if (!json.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& element : json) {
    // One element of another type voids the whole list: ["a", 1] gives no names, not just "a".
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return sortedUnique(std::move(out));
}

// Duplicates stay in the label and are dropped by names() on reading.
std::string ContainerAnonymousVolumes::encode(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return nlohmann::json(names).dump();
}

ContainerAnonymousVolumes::Delete ContainerAnonymousVolumes::deleteIfAnonymous(
    std::shared_ptr<hostservice::VolumeClient> volumes) {
  // The coroutine reaches the client through this closure, so the Delete object must outlive the
  // awaitable it returned; remove() sees to that by holding it as a parameter.
  return [volumes = std::move(volumes)](std::string name) -> boost::asio::awaitable<void> {
    auto volume = co_await volumes->inspect(name);
    if (!volume.labels.count(volumeLabel)) co_return;
    co_await volumes->remove(name);
  };
}

bool ContainerAnonymousVolumes::isInUse(const std::exception_ptr& error) {
  static constexpr std::string_view prefix = "volume '";
  static constexpr std::string_view suffix =
      "' is currently in use and cannot be accessed by another container, or deleted";
  return hostErrorMatches(error, [](const hostservice::HostError& e) {
    const auto& m = e.message();
    if (auto* volume = dynamic_cast<const hostservice::VolumeError*>(&e))
      return volume->kind() == hostservice::VolumeErrorKind::volumeInUse;
    // Here a fragment of the message is enough, while invalidArgument below, a far broader code,
    // needs the full wording around the volume name.
    if (e.code() == hostservice::ErrorCode::invalidState) return m.find("is in use") != std::string::npos;
    return e.code() == hostservice::ErrorCode::invalidArgument && m.starts_with(prefix) && m.ends_with(suffix);
  });
}

bool VolumeNotFound::matches(const std::exception_ptr& error) {
  return hostErrorMatches(error, [](const hostservice::HostError& e) {
    const auto& m = e.message();
    if (auto* volume = dynamic_cast<const hostservice::VolumeError*>(&e))
      return volume->kind() == hostservice::VolumeErrorKind::volumeNotFound;
    if (e.code() == hostservice::ErrorCode::invalidArgument) return m.starts_with("volume '") && m.ends_with("' not found");
    return e.code() == hostservice::ErrorCode::notFound;
  });
}

boost::asio::awaitable<void> ContainerAnonymousVolumes::remove(std::vector<std::string> names, spdlog::logger& logger,
                                                               int retries, std::uint64_t retryDelayNanoseconds,
                                                               Delete deleteVolume) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& name : sortedUnique(std::move(names))) {
    for (int attempt = 0;; ++attempt) {
      // The failure is carried out of the handlers because the steps that follow use co_await,
      // which a catch block may not contain.
      std::exception_ptr failure;
      std::string text = "unknown error";
      try {
        co_await deleteVolume(name);
      } catch (const std::exception& e) {
        failure = std::current_exception();
        text = e.what();
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) break;
      auto state = co_await boost::asio::this_coro::cancellation_state;
      bool cancelled = state.cancelled() != boost::asio::cancellation_type::none;
      // `retries` counts repeats, not calls: with 2, attempts 0 and 1 are repeated and attempt 2
      // falls through to the warning, three deletions in total.
      if (isInUse(failure) && attempt < retries && !cancelled) {
        boost::asio::steady_timer timer(executor, std::chrono::nanoseconds(retryDelayNanoseconds));
        try {
          co_await timer.async_wait(boost::asio::use_awaitable);
        } catch (...) {
          // This ends the whole job, so the names after this one are not tried.
          co_return;  // cancelled during the pause
        }
        continue;
      }
      if (!VolumeNotFound::matches(failure))
        logger.warn("Anonymous volume {} retained: {}", name, text);
      break;
    }
  }
}

}  // namespace keelbridge
