/*
 * Describes two replies as key tables for the codec: a create reply that must carry its list of
 * warnings, even an empty one, and a wait reply whose Error key is left out when there is none.
 */
#pragma once
// Answers of container create and container wait.

#include "Models/Codec.hpp"
#include "Models/EmptyObject.hpp"

namespace Models {

struct RESTContainerCreate {
  std::string Id;
  std::vector<std::string> Warnings;

  bool operator==(const RESTContainerCreate&) const = default;
  static constexpr auto fields = std::tuple{
      required("Id", &RESTContainerCreate::Id),
      required("Warnings", &RESTContainerCreate::Warnings),
  };
};

struct RESTContainerWait {
  // Has no initializer, so start from RESTContainerWait{} to get 0.
  std::int64_t StatusCode;  // as given, negative values included
  std::optional<ContainerWaitExitError> Error;

  bool operator==(const RESTContainerWait&) const = default;
  static constexpr auto fields = std::tuple{
      required("StatusCode", &RESTContainerWait::StatusCode),
      optional("Error", &RESTContainerWait::Error),
  };
};

}  // namespace Models
