/*
 * Holds the records that carry an exec through its life: a create body is answered with an Id, a
 * start body sets how that exec runs, and the inspect answer reports its state together with the
 * process it was given. Request members are all optional, so decoding accepts an empty object and
 * leaves defaults to the code that uses the record. The answers mostly use required keys, backed
 * by initializers that describe an exec which is not running.
 */
#pragma once
// The JSON records of the exec endpoints: create and start bodies, the create answer and the
// inspect answer with its process configuration.

#include "Models/Codec.hpp"

namespace Models {

// Body of POST /containers/{id}/exec. Every key is optional.
struct CreateExecRequest {
  // A missing Cmd and an empty one both decode without error, so checking that there is something
  // to run falls to the code that takes the request.
  std::optional<std::vector<std::string>> Cmd;
  // Absent and false are different states. Testing the optional itself only asks whether the key
  // was sent: after {"AttachStdin": false} the optional tests true although its value is false.
  std::optional<bool> AttachStdin;
  std::optional<bool> AttachStdout;
  std::optional<bool> AttachStderr;
  std::optional<bool> Tty;
  std::optional<std::vector<std::string>> Env;
  std::optional<std::string> User;
  std::optional<std::string> WorkingDir;

  static constexpr auto fields = std::tuple{
      optional("Cmd", &CreateExecRequest::Cmd),
      optional("AttachStdin", &CreateExecRequest::AttachStdin),
      optional("AttachStdout", &CreateExecRequest::AttachStdout),
      optional("AttachStderr", &CreateExecRequest::AttachStderr),
      optional("Tty", &CreateExecRequest::Tty),
      optional("Env", &CreateExecRequest::Env),
      optional("User", &CreateExecRequest::User),
      optional("WorkingDir", &CreateExecRequest::WorkingDir),
  };
};

struct CreateExecResponse {
  std::string Id;
  static constexpr auto fields = std::tuple{required("Id", &CreateExecResponse::Id)};
};

// Body of POST /exec/{id}/start. ConsoleSize is [rows, columns].
struct StartExecRequest {
  std::optional<bool> Detach;
  std::optional<bool> Tty;
  // The type does not enforce two elements, so check the size before indexing; [24, 80] is 24 rows
  // by 80 columns.
  std::optional<std::vector<std::int64_t>> ConsoleSize;

  static constexpr auto fields = std::tuple{
      optional("Detach", &StartExecRequest::Detach),
      optional("Tty", &StartExecRequest::Tty),
      optional("ConsoleSize", &StartExecRequest::ConsoleSize),
  };
};

struct ProcessConfigInfo {
  bool privileged = false;
  std::string user;
  bool tty = false;
  // In Docker's format this is the program alone and the rest goes to arguments: ["ls", "-l"]
  // becomes "ls" and ["-l"].
  std::string entrypoint;
  std::vector<std::string> arguments;
  std::string workingDir;
  std::vector<std::string> env;

  static constexpr auto fields = std::tuple{
      required("privileged", &ProcessConfigInfo::privileged), required("user", &ProcessConfigInfo::user),
      required("tty", &ProcessConfigInfo::tty),               required("entrypoint", &ProcessConfigInfo::entrypoint),
      required("arguments", &ProcessConfigInfo::arguments),   required("workingDir", &ProcessConfigInfo::workingDir),
      required("env", &ProcessConfigInfo::env),
  };
};

// Answer of GET /exec/{id}/json (OpenStderr comes before OpenStdout).
struct ExecInspectResponse {
  std::string ID;
  bool Running = false;
  // Left out of the answer while empty, so a missing exit code cannot be mistaken for 0, which
  // means success.
  std::optional<std::int32_t> ExitCode;
  ProcessConfigInfo ProcessConfig;
  bool OpenStdin = false;
  bool OpenStderr = false;
  bool OpenStdout = false;
  bool CanRemove = true;
  std::string ContainerID;
  std::string DetachKeys;
  std::optional<std::int64_t> Pid;

  static constexpr auto fields = std::tuple{
      required("ID", &ExecInspectResponse::ID),
      required("Running", &ExecInspectResponse::Running),
      optional("ExitCode", &ExecInspectResponse::ExitCode),
      required("ProcessConfig", &ExecInspectResponse::ProcessConfig),
      required("OpenStdin", &ExecInspectResponse::OpenStdin),
      required("OpenStderr", &ExecInspectResponse::OpenStderr),
      required("OpenStdout", &ExecInspectResponse::OpenStdout),
      required("CanRemove", &ExecInspectResponse::CanRemove),
      required("ContainerID", &ExecInspectResponse::ContainerID),
      required("DetachKeys", &ExecInspectResponse::DetachKeys),
      optional("Pid", &ExecInspectResponse::Pid),
  };
};

}  // namespace Models
