#pragma once
// Small helpers of the core tests: a temporary directory and running a coroutine to its end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace keelbridge::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/kbcoreXXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes an executable shell script.
  std::string script(const std::string& name, const std::string& body) const {
    auto p = path_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Runs the awaitable on a fresh event loop (with `threads` threads) until it finishes.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace keelbridge::test
